#include "shell/desktop.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/icons.h"
#include "core/log.h"
#include "core/process_stat.h"
#include "core/random.h"
#include "shell/asset_protocol.h"
#include "shell/bridge.h"
#include "shell/gtk/gtk_shell.h"

namespace vendaro::shell::gtk {
namespace {

using core::process_age_ms;

// Reloads after a crashed web process: at once, unless the last crash was this recent; then
// after a delay that doubles up to the maximum.
constexpr std::chrono::seconds PAGE_CRASH_CALM{10};
// How long a normal start waits for its page before it maps the window anyway.
constexpr guint FIRST_SHOW_WAIT_MS = 2000;
constexpr std::chrono::milliseconds PAGE_RELOAD_FIRST_DELAY{500};
constexpr std::chrono::milliseconds PAGE_RELOAD_MAX_DELAY{30'000};

auto& log() {
  static auto logger = core::logger("vendaro_lib::shell");
  return logger;
}

std::string random_token() {
  std::uint8_t bytes[16];
  core::random_bytes(bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string js_string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

bool test_hook_env_set() {
  const char* hook = std::getenv(TEST_HOOK_ENV);
  return hook && *hook;
}

// The EGL loader reads its list of drivers once, at its first call, from this variable when set.
constexpr const char* EGL_VENDOR_FILES = "__EGL_VENDOR_LIBRARY_FILENAMES";
constexpr int EGL_EXTENSIONS_NAME = 0x3055;

// With compositing off, the web process hands the window finished frames as plain images, so
// this process draws nothing with GL; yet the web view opens an EGL display here at its first
// load, and with Mesa that loads the GL driver and its LLVM: about 50 MiB resident and a set of
// threads, for nothing. Starting the EGL loader with an empty driver list leaves this process
// without a driver for good; the environment is restored at once, so the web process, which
// needs EGL, still finds its own. A driver list the user chose, or compositing left on, is kept.
void keep_window_process_off_gl() {
  const char* compositing_off = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (!compositing_off || std::strcmp(compositing_off, "0") == 0) return;
  if (std::getenv(EGL_VENDOR_FILES) || std::getenv("__EGL_VENDOR_LIBRARY_DIRS")) return;
  void* egl = ::dlopen("libEGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (!egl) return;
  using QueryString = const char* (*)(void*, int);
  if (auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"))) {
    ::setenv(EGL_VENDOR_FILES, "/dev/null/none.json", 1);
    query(nullptr, EGL_EXTENSIONS_NAME);
    ::unsetenv(EGL_VENDOR_FILES);
  }
  ::dlclose(egl);
}

// GTK shows a tooltip just below the resting pointer. A press that came right after a move onto
// it, before GTK had hidden it, went to the tooltip window and never reached the page, so our
// tooltips take no pointer input: what lies under them gets it. GTK sets a window's input region
// again when it shows it, hence after each map.
void take_no_input(GtkWidget* widget, gpointer) {
  if (GdkWindow* window = gtk_widget_get_window(widget)) {
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(window, none, 0, 0);
    cairo_region_destroy(none);
  }
}

gboolean on_query_tooltip(GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_TOOLTIP ||
        g_object_get_data(G_OBJECT(window), "vendaro-no-input") != nullptr) {
      continue;
    }
    g_signal_connect_after(window, "map", G_CALLBACK(&take_no_input), nullptr);
    g_object_set_data(G_OBJECT(window), "vendaro-no-input", GINT_TO_POINTER(1));
  }
  g_list_free(windows);
  return FALSE;
}

// Without a compositing window manager X tells a window when others cover it entirely. The
// window stays mapped then, and the web view would go on drawing and animating for nobody (it
// already counts a hidden or minimised window as hidden), so the view is taken off the screen
// (unmapped, keeping its size) while the window is covered: the web view counts that as hidden
// too, until the window shows again.
gboolean on_visibility_notify(GtkWidget* window, GdkEventVisibility* event, gpointer) {
  if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(window)))
    gtk_widget_set_child_visible(view, event->state != GDK_VISIBILITY_FULLY_OBSCURED);
  return FALSE;
}

// A start that could not open its window: run() reports why and fails.
class FailedShell final : public Shell {
 public:
  explicit FailedShell(std::string why) : why_(std::move(why)) {}
  int run() override {
    std::fprintf(stderr, "error while running the application: %s\n", why_.c_str());
    return 1;
  }
  void request_exit(int) override {}
  void show_main_window() override {}
  void hide_main_window() override {}
  bool main_window_visible() const override { return false; }
  void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }

 private:
  std::string why_;
};

}  // namespace

void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

GtkShell::GtkShell(ShellConfig config, std::shared_ptr<const config::AppContext> context,
                   std::unique_ptr<InstanceServer> instance, std::filesystem::path private_dir)
    : config_(std::move(config)),
      context_(std::move(context)),
      instance_(std::move(instance)),
      private_dir_(std::move(private_dir)),
      main_thread_(std::this_thread::get_id()),
      token_(random_token()) {
  window_config_ = context_->window("main");
  if (window_config_) build_window();
  log()->debug("[APP] Window built {} ms after the process started", process_age_ms());
  if (instance_) {
    instance_->start([this](HandOver message) {
      log()->info("[APP] Another start handed over ({} arguments); showing the window",
                  message.args.size());
      show_main_window();
    });
  }
  if (const char* hook = std::getenv(TEST_HOOK_ENV); hook && *hook) {
    test_hook_ =
        TestHook::open(hook, [this](std::string line, std::function<void(std::string)> done) {
          post([this, line = std::move(line), done = std::move(done)]() mutable {
            handle_test_command(std::move(line), std::move(done));
          });
        });
  }
}

GtkShell::~GtkShell() {
  test_hook_.reset();
  if (instance_) instance_->stop();
  requests_.stop();
  for (guint id : signal_sources_) g_source_remove(id);
  if (reload_source_ != 0) g_source_remove(reload_source_);
  cancel_first_show();
  tray_.reset();
  if (window_) gtk_widget_destroy(window_);
}

void GtkShell::build_window() {
  const auto& wc = *window_config_;
  // The page is dark, and GTK draws the lists of its drop-downs (and its tooltips) in this
  // process: in the theme's dark variant they match it rather than open white over it.
  if (GtkSettings* gtk = gtk_settings_get_default()) {
    g_object_set(gtk, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, std::string(PAGE_SCHEME).c_str(),
                                         &GtkShell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(PAGE_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(PAGE_SCHEME).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(BRIDGE_HANDLER);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&GtkShell::on_script_message), this);
  std::string allow = std::string(PAGE_ORIGIN) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string script = bridge_script(token_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, wc.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, test_hook_env_set());
  // Our page is a light document: drawing it without the GL compositor shows the first frame
  // several hundred milliseconds sooner where GL is software (virtual or remote displays).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
  g_signal_connect(view_, "query-tooltip", G_CALLBACK(&on_query_tooltip), nullptr);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&GtkShell::on_web_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), wc.decorations);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  auto icon = context_->window_icon_rgba;
  if (icon.size() == static_cast<std::size_t>(config::ICON_SIZE * config::ICON_SIZE * 4)) {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, config::ICON_SIZE,
                                 config::ICON_SIZE, config::ICON_SIZE * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), this);
  gtk_widget_add_events(window_, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(&on_visibility_notify), nullptr);

  std::string page = wc.page == "index.html" ? "/" : "/" + wc.page;
  webkit_web_view_load_uri(view_, (std::string(PAGE_ORIGIN) + page).c_str());
}

void GtkShell::do_show() {
  if (!window_) return;
  cancel_first_show();
  if (!shown_once_) start_hidden_ = false;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
  visible_ = true;
}

void GtkShell::do_hide() {
  if (!window_) return;
  cancel_first_show();
  if (!shown_once_) start_hidden_ = true;
  gtk_widget_hide(window_);
  visible_ = false;
}

void GtkShell::await_first_show() {
  if (!window_) return;
  // Realized now, the window and the view have their size while the page loads, and mapping
  // them later only has to draw.
  gtk_widget_realize(window_);
  first_show_source_ = g_timeout_add(
      FIRST_SHOW_WAIT_MS,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        self->first_show_source_ = 0;
        log()->warn("[APP] The page has not started after {} ms; showing the window",
                    FIRST_SHOW_WAIT_MS);
        self->first_show();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::first_show() {
  do_show();
  log()->debug("[APP] Window shown {} ms after the process started", process_age_ms());
}

void GtkShell::cancel_first_show() {
  if (first_show_source_ != 0) g_source_remove(first_show_source_);
  if (first_show_idle_ != 0) g_source_remove(first_show_idle_);
  first_show_source_ = 0;
  first_show_idle_ = 0;
}

void GtkShell::show_main_window() {
  on_main([this] { do_show(); });
}

void GtkShell::hide_main_window() {
  on_main([this] { do_hide(); });
}

void GtkShell::request_exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  post([this] {
    if (in_loop_) gtk_main_quit();
  });
}

void GtkShell::quit_from_tray() {
  if (config_.on_quit) config_.on_quit();
  request_exit(0);
}

void GtkShell::on_tray_menu(std::string_view id) {
  if (id == "show")
    do_show();
  else if (id == "quit")
    quit_from_tray();
}

Autostart GtkShell::autostart() const {
  auto home = Autostart::default_config_home();
  auto exe = Autostart::current_exe();
  return Autostart(context_->identifier, context_->product_name, {"--minimized"},
                   home ? *home : std::filesystem::path(), exe ? *exe : std::filesystem::path());
}

void GtkShell::run_autostart(Request& request) {
  auto home = Autostart::default_config_home();
  auto exe = Autostart::current_exe();
  if (!home)
    request.reply.err(home.error());
  else if (!exe && request.name == AUTOSTART_ENABLE)
    request.reply.err("Failed to find the program's path: " + exe.error());
  else
    run_autostart_command(autostart(), request);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_own_origin(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  log()->debug("[APP] Page file {} asked {} ms after the process started", path ? path : "",
               process_age_ms());
  AssetResponse asset = serve_asset(*self->context_, path ? path : "");
  auto* body = new std::string(std::move(asset.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset.csp)
    soup_message_headers_append(headers, "Content-Security-Policy", asset.csp->c_str());
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto refuse = [reply](const char* why) {
    log()->warn("[APP] Refused a bridge message: {}", why);
    webkit_script_message_reply_return_error_message(reply, why);
    return TRUE;
  };
  const char* page_uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  if (!page_uri || !is_own_origin(page_uri)) return refuse("not from the app's own page");
  if (!jsc_value_is_object(value)) return refuse("malformed message");
  if (js_string_property(value, "token") != self->token_) return refuse("not from the main frame");
  std::string command = js_string_property(value, "command");
  if (command.empty()) return refuse("no command name");
  std::string args = js_string_property(value, "args");

  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  const auto asked = std::chrono::steady_clock::now();
  // Answered once on the main loop; the JS value must be made there too.
  Reply answer([js, reply, command, asked](bool ok, std::string body) {
    post_to_main([js, reply, ok, body = std::move(body), command, asked] {
      log()->debug("[APP] Bridge answer {} after {} ms", command,
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - asked)
                       .count());
      JSCValue* result = jsc_value_new_object(js, nullptr, nullptr);
      JSCValue* ok_value = jsc_value_new_boolean(js, ok);
      JSCValue* body_value = jsc_value_new_string(js, body.c_str());
      jsc_value_object_set_property(result, "ok", ok_value);
      jsc_value_object_set_property(result, "body", body_value);
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(body_value);
      g_object_unref(ok_value);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });

  auto payload = parse_payload(args.empty() ? "{}" : args);
  if (!payload) {
    answer.err("Invalid arguments: " + payload.error());
    return TRUE;
  }
  log()->debug("[APP] Bridge request {} {} ms after the process started", command,
               process_age_ms());
  Request request{command, std::move(*payload), answer};
  switch (route_command(*self->context_, command, "main")) {
    case Route::Refused:
      request.reply.err(refusal_text(command, "main"));
      break;
    case Route::Autostart:
      self->requests_.push(std::move(request), [self](Request& r) { self->run_autostart(r); });
      break;
    case Route::Dispatcher:
      self->requests_.push(std::move(request), [self](Request& r) { deliver(self->config_, r); });
      break;
  }
  // The page's first requests come together; mapping the window waits until they are in.
  if (self->first_show_source_ != 0 && self->first_show_idle_ == 0)
    self->first_show_idle_ = g_idle_add(
        [](gpointer shell_data) -> gboolean {
          auto* shell = static_cast<GtkShell*>(shell_data);
          shell->first_show_idle_ = 0;
          shell->first_show();
          return G_SOURCE_REMOVE;
        },
        self);
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !is_own_origin(uri)) {
      log()->warn("[APP] Blocked navigation away from the page: {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (event == WEBKIT_LOAD_COMMITTED)
    log()->debug("[APP] Page committed {} ms after the process started", process_age_ms());
  if (event == WEBKIT_LOAD_FINISHED && !self->page_loaded_) {
    self->page_loaded_ = true;
    log()->info("[APP] Page loaded {} ms after the process started", process_age_ms());
  }
}

void GtkShell::on_web_process_terminated(WebKitWebView* view,
                                         WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // The back end keeps running; a new page load picks its state up through the polls.
  auto* self = static_cast<GtkShell*>(data);
  // A web process that dies at every start must not make us spawn new ones in a tight loop:
  // the first reload is at once, repeated ones within a short time wait longer each time.
  const auto now = std::chrono::steady_clock::now();
  if (self->last_page_crash_ && now - *self->last_page_crash_ < PAGE_CRASH_CALM) {
    self->page_reload_delay_ = std::min(
        std::max(self->page_reload_delay_ * 2, PAGE_RELOAD_FIRST_DELAY), PAGE_RELOAD_MAX_DELAY);
  } else {
    self->page_reload_delay_ = std::chrono::milliseconds(0);
  }
  self->last_page_crash_ = now;
  log()->error("[APP] The page's web process ended ({}); reloading the page in {} ms",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash",
               self->page_reload_delay_.count());
  if (self->reload_source_ != 0) g_source_remove(self->reload_source_);
  self->reload_source_ = g_timeout_add(
      static_cast<guint>(self->page_reload_delay_.count()),
      [](gpointer d) -> gboolean {
        auto* shell = static_cast<GtkShell*>(d);
        shell->reload_source_ = 0;
        webkit_web_view_reload(shell->view_);
        return G_SOURCE_REMOVE;
      },
      self);
  (void)view;
}

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing only hides: the page, the streams and the tray live on.
  static_cast<GtkShell*>(data)->do_hide();
  return TRUE;
}

gboolean GtkShell::on_signal(gpointer data) {
  log()->info("[APP] Signal received; exiting");
  static_cast<GtkShell*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

int GtkShell::run() {
  signal_sources_.push_back(g_unix_signal_add(SIGTERM, &GtkShell::on_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGINT, &GtkShell::on_signal, this));
  signal_sources_.push_back(g_unix_signal_add(SIGHUP, &GtkShell::on_signal, this));

  if (config_.setup) {
    auto ready = config_.setup();
    if (!ready) {
      std::fprintf(stderr, "error while running the application: %s\n", ready.error().c_str());
      return 1;
    }
  }
  if (!start_hidden_) await_first_show();
  shown_once_ = true;
  log()->debug("[APP] Setup done {} ms after the process started", process_age_ms());

  auto tray = Tray::create({context_->identifier, context_->product_name, private_dir_,
                            [this](std::string_view id) { on_tray_menu(id); }});
  if (!tray) {
    std::fprintf(stderr, "error while running the application: %s\n", tray.error().c_str());
    return 1;
  }
  tray_ = std::move(*tray);

  bool skip_loop;
  {
    std::lock_guard lock(exit_mutex_);
    skip_loop = exit_requested_;
    in_loop_ = !skip_loop;
  }
  if (!skip_loop) gtk_main();
  in_loop_ = false;

  if (config_.on_event) {
    config_.on_event(RunEvent::ExitRequested);
    config_.on_event(RunEvent::Exit);
  }
  test_hook_.reset();
  if (instance_) instance_->stop();
  requests_.stop();
  std::lock_guard lock(exit_mutex_);
  return exit_code_;
}

}  // namespace vendaro::shell::gtk

namespace vendaro::shell {

void prepare_desktop_process() {
  // The page is drawn without GL (see build_window), so neither GDK nor the web view needs a GL
  // or DMA-BUF display. Setting them up loads the GL driver stack into every process; where GL
  // is software, that alone costs a few hundred milliseconds before the first page shows. A
  // value the user set is kept.
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

std::unique_ptr<Shell> make_desktop_shell(ShellConfig config) {
  using gtk::log;
  using gtk::process_age_ms;
  log()->debug("[APP] Shell starting {} ms after the process started", process_age_ms());
  auto context = config.context;
  if (!context)
    context = std::make_shared<const config::AppContext>(
        config::build_app_context(config::embedded_assets()));

  std::unique_ptr<InstanceServer> instance;
  std::filesystem::path private_dir;
  if (auto dir = instance_dir(context->identifier)) {
    private_dir = *dir;
    char cwd[4096];
    HandOver message{getcwd(cwd, sizeof cwd) ? cwd : "", config.args};
    auto claimed = InstanceClaim::claim(*dir, message);
    if (!claimed) {
      log()->warn("[APP] Single instance unavailable: {}", claimed.error());
    } else if (std::holds_alternative<HandedOver>(*claimed)) {
      log()->info("[APP] Handed over to the running instance");
      return nullptr;
    } else if (auto* failed = std::get_if<HandOverFailed>(&*claimed)) {
      // Another instance is alive: a second one beside it would start its own services.
      log()->error("[APP] Another instance is running but did not take the hand-over: {}",
                   failed->reason);
      return std::make_unique<gtk::FailedShell>(
          "another instance is running and did not take the hand-over: " + failed->reason);
    } else {
      instance = std::move(std::get<std::unique_ptr<InstanceServer>>(*claimed));
    }
  } else {
    log()->warn("[APP] Single instance unavailable: {}", dir.error());
  }
  if (private_dir.empty()) {
    char tmpl[] = "/tmp/vendaro-XXXXXX";
    if (::mkdtemp(tmpl)) private_dir = tmpl;
  }

  // Still the only thread: the environment may be changed for a moment.
  gtk::keep_window_process_off_gl();
  g_set_prgname(context->package_name.c_str());
  g_set_application_name(context->product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return std::make_unique<gtk::FailedShell>("cannot open display");
  log()->debug("[APP] Toolkit up {} ms after the process started", process_age_ms());
  if (config.start_early) config.start_early();
  return std::make_unique<gtk::GtkShell>(std::move(config), std::move(context), std::move(instance),
                                         std::move(private_dir));
}

}  // namespace vendaro::shell
