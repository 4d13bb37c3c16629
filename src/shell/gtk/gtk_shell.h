#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "shell/autostart.h"
#include "shell/gtk/tray.h"
#include "shell/request_queue.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/test_hook.h"

namespace vendaro::shell::gtk {

// Queues a closure on the default main context; it never runs inside the caller, even on the
// main thread, so a caller may hold locks the closure takes.
void post_to_main(std::function<void()> fn);

// The desktop shell on GTK: the window with the web view on the embedded page, the bridge,
// the tray, single instance and the test hook. Built on the main thread, which runs the loop.
class GtkShell final : public Shell {
 public:
  GtkShell(ShellConfig config, std::shared_ptr<const config::AppContext> context,
           std::unique_ptr<InstanceServer> instance, std::filesystem::path private_dir);
  ~GtkShell() override;

  int run() override;
  void request_exit(int code) override;
  void show_main_window() override;
  void hide_main_window() override;
  bool main_window_visible() const override { return visible_; }
  void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void on_main(std::function<void()> fn) {
    if (on_main_thread())
      fn();
    else
      post(std::move(fn));
  }

  void build_window();
  void do_show();
  void do_hide();
  void quit_from_tray();
  void on_tray_menu(std::string_view id);
  void run_autostart(Request& request);
  Autostart autostart() const;
  // The test hook's verbs (VENDARO_SHELL_TEST_SOCKET): the shell integration tests drive the
  // real program through them. Main thread.
  void handle_test_command(std::string line, std::function<void(std::string)> done);
  // The window of a normal start is mapped once its page runs, so that it does not stand empty
  // while the web process starts; a page that never asks anything gets it shown after a wait.
  void await_first_show();
  void first_show();
  void cancel_first_show();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_signal(gpointer self);

  ShellConfig config_;
  std::shared_ptr<const config::AppContext> context_;
  const config::WindowConfig* window_config_ = nullptr;
  std::unique_ptr<InstanceServer> instance_;
  std::filesystem::path private_dir_;
  std::thread::id main_thread_;
  std::string token_;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<TestHook> test_hook_;
  std::atomic<bool> visible_{false};
  bool shown_once_ = false;
  bool start_hidden_ = false;
  bool page_loaded_ = false;
  guint first_show_source_ = 0;  // the fallback timer, set while the first show waits
  guint first_show_idle_ = 0;
  std::vector<guint> signal_sources_;
  std::optional<std::chrono::steady_clock::time_point> last_page_crash_;
  std::chrono::milliseconds page_reload_delay_{0};
  guint reload_source_ = 0;

  std::mutex exit_mutex_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::atomic<bool> in_loop_{false};

  RequestQueue requests_;
};

}  // namespace vendaro::shell::gtk
