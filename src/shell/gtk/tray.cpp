#include "shell/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/icons.h"
#include "core/atomic_file.h"
#include "core/log.h"

namespace vendaro::shell::gtk {

namespace {

auto& log() {
  static auto logger = core::logger("vendaro_lib::shell::tray");
  return logger;
}

constexpr const char* ICON_NAME = "vendaro-tray";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

constexpr const char* INTERFACES = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Menu entries: the root (0) holds "show" (1) and "quit" (2), in that order.
struct MenuItem {
  int id;
  const char* action;
};
constexpr std::array<MenuItem, 2> MENU_ITEMS{{{1, "show"}, {2, "quit"}}};
constexpr guint32 MENU_REVISION = 1;

GdkPixbuf* decode_stored_icon() {
  auto png = config::tray_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf &&
      (gdk_pixbuf_get_width(pixbuf) != config::ICON_SIZE ||
       gdk_pixbuf_get_height(pixbuf) != config::ICON_SIZE ||
       gdk_pixbuf_get_n_channels(pixbuf) != 4 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)) {
    pixbuf = nullptr;
  }
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// The icon as the item's pixmap list: one image, ARGB32 in network byte order.
std::vector<guint8> argb_pixels(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guint8> out;
  out.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (int y = 0; y < h; ++y) {
    const guint8* row = src + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guint8* p = row + x * 4;
      out.insert(out.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  return out;
}

}  // namespace

struct Tray::Impl {
  Tray::Options options;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint item_registration = 0;
  guint menu_registration = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  std::string service_name;
  std::vector<guint8> pixels;
  int icon_size = 0;
  bool registered = false;

  ~Impl() {
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (name_owner) g_bus_unown_name(name_owner);
    if (item_registration) g_dbus_connection_unregister_object(bus, item_registration);
    if (menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }

  GVariant* pixmap() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(),
                                                sizeof(guint8));
    g_variant_builder_add(&list, "(ii@ay)", icon_size, icon_size, bytes);
    return g_variant_builder_end(&list);
  }

  static GVariant* empty_pixmap() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }

  void choose(std::string_view action) const {
    if (options.on_menu) options.on_menu(action);
  }

  // ---- the item ----

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view p(name);
    const auto& o = self->options;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(o.identifier.c_str());
    if (p == "Title") return g_variant_new_string(o.product_name.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconThemePath") return g_variant_new_string(o.icon_dir.c_str());
    if (p == "IconName") return g_variant_new_string(ICON_NAME);
    if (p == "IconPixmap") return self->pixmap();
    if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmap();
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmap(), o.product_name.c_str(), "");
    // Not a menu only: a left click is an Activate, which shows the window.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A left click shows the window; the middle click, the context-menu request (the host
    // shows our menu itself) and scrolling are ignored.
    const std::string_view m(method);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") self->choose("show");
  }

  // ---- the menu ----

  static const MenuItem* find_item(int id) {
    for (const auto& item : MENU_ITEMS)
      if (item.id == id) return &item;
    return nullptr;
  }

  // Whether `name` is wanted by a property filter (an empty filter wants every property).
  static bool wanted(const std::vector<std::string>& filter, const char* name) {
    if (filter.empty()) return true;
    for (const auto& f : filter)
      if (f == name) return true;
    return false;
  }

  GVariant* properties_of(int id, const std::vector<std::string>& filter) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted(filter, "children-display"))
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
      std::string label = id == 1 ? "Show " + options.product_name : std::string("Quit");
      if (wanted(filter, "label"))
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
      if (wanted(filter, "enabled"))
        g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      if (wanted(filter, "visible"))
        g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  GVariant* layout_of(int id, int depth, const std::vector<std::string>& filter) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (const auto& item : MENU_ITEMS)
        g_variant_builder_add(&children, "v", layout_of(item.id, depth - 1, filter));
    }
    return g_variant_new("(i@a{sv}@av)", id, properties_of(id, filter),
                         g_variant_builder_end(&children));
  }

  static std::vector<std::string> strings_of(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, array);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    return out;
  }

  static bool known(int id) { return id == 0 || find_item(id) != nullptr; }

  void menu_event(int id, const char* event) const {
    // Only a click acts; an id we never listed does nothing.
    if (std::string_view(event) != "clicked") return;
    if (const MenuItem* item = find_item(id)) choose(item->action);
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer) {
    const std::string_view p(name);
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  // ---- the menu's methods: one handler each, found by name in MENU_METHODS ----

  using MenuMethod = void (*)(Impl& self, GVariant* params, GDBusMethodInvocation* invocation);

  static void unknown_id(GDBusMethodInvocation* invocation, int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item %d", id);
  }

  static void get_layout(Impl& self, GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    auto filter = strings_of(names);
    g_variant_unref(names);
    if (!known(parent)) return unknown_id(invocation, parent);
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", MENU_REVISION, self.layout_of(parent, depth, filter)));
  }

  static void get_group_properties(Impl& self, GVariant* params,
                                   GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    auto filter = strings_of(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter it;
    g_variant_iter_init(&it, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&it, "i", &id)) {
      if (known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, self.properties_of(id, filter));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  }

  static void get_property(Impl& self, GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (!known(id)) return unknown_id(invocation, id);
    GVariant* props = self.properties_of(id, {name});
    GVariant* value = g_variant_lookup_value(props, name, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "No property %s", name);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  }

  static void event(Impl& self, GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&svu)", &id, &name, nullptr, nullptr);
    if (!known(id)) return unknown_id(invocation, id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self.menu_event(id, name);
  }

  static void event_group(Impl& self, GVariant* params, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::pair<int, std::string>> valid;
    gint32 id = 0;
    const gchar* name = nullptr;
    GVariant* payload = nullptr;
    guint32 stamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &id, &name, &payload, &stamp)) {
      if (known(id))
        valid.emplace_back(id, name);
      else
        g_variant_builder_add(&errors, "i", id);
      g_variant_unref(payload);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (const auto& [item, what] : valid) self.menu_event(item, what.c_str());
  }

  static void about_to_show(Impl&, GVariant* params, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    g_variant_get(params, "(i)", &id);
    if (!known(id)) return unknown_id(invocation, id);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  }

  static void about_to_show_group(Impl&, GVariant* params, GDBusMethodInvocation* invocation) {
    GVariant* ids = nullptr;
    g_variant_get(params, "(@ai)", &ids);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter it;
    g_variant_iter_init(&it, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&it, "i", &id))
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
  }

  struct MenuMethodEntry {
    std::string_view name;
    MenuMethod handle;
  };
  static constexpr MenuMethodEntry MENU_METHODS[] = {
      {"GetLayout", &Impl::get_layout},
      {"GetGroupProperties", &Impl::get_group_properties},
      {"GetProperty", &Impl::get_property},
      {"Event", &Impl::event},
      {"EventGroup", &Impl::event_group},
      {"AboutToShow", &Impl::about_to_show},
      {"AboutToShowGroup", &Impl::about_to_show_group},
  };

  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
    for (const auto& entry : MENU_METHODS) {
      if (entry.name == method) return entry.handle(*static_cast<Impl*>(data), params, invocation);
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No method %s", method);
  }

  // ---- the host ----

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_dbus_connection_call(
        bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
        g_variant_new("(s)", self->service_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            log()->info("[APP] Notification-area icon registered");
          } else {
            log()->warn("[APP] The notification-area host refused the icon: {}",
                        error ? error->message : "unknown error");
          }
          if (error) g_error_free(error);
        },
        nullptr);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    log()->warn("[APP] No notification-area host; the icon waits for one");
  }

  static void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->watcher_watch) return;
    self->watcher_watch = g_bus_watch_name_on_connection(
        bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::on_watcher_appeared,
        &Impl::on_watcher_vanished, self, nullptr);
  }

  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
    log()->warn("[APP] Could not own {} on the session bus; the icon is not shown", name);
  }
};

bool session_bus_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

bool Tray::active() const {
  return impl_->bus != nullptr;
}

tl::expected<std::unique_ptr<Tray>, std::string> Tray::create(Options options) {
  GdkPixbuf* pixbuf = decode_stored_icon();
  if (!pixbuf) {
    std::fprintf(stderr, "Failed to load tray icon\n");
    std::exit(101);
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->icon_size = gdk_pixbuf_get_width(pixbuf);
  impl->pixels = argb_pixels(pixbuf);
  g_object_unref(pixbuf);
  std::unique_ptr<Tray> tray(new Tray(std::move(impl)));
  Impl& t = *tray->impl_;

  if (!session_bus_available()) {
    log()->warn("[APP] No session bus; the notification-area icon is not shown");
    return tray;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log()->warn("[APP] No session bus ({}); the notification-area icon is not shown",
                error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return tray;
  }

  // Hosts that look icons up by name find the file; the others take the pixmap.
  auto png = config::tray_icon_png();
  auto icon_path = t.options.icon_dir / (std::string(ICON_NAME) + ".png");
  auto written = core::write_file_atomically(
      icon_path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0600);
  if (!written) {
    g_object_unref(bus);
    return tl::unexpected("Failed to store the tray icon: " + written.error());
  }

  t.node = g_dbus_node_info_new_for_xml(INTERFACES, &error);
  if (!t.node) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    g_object_unref(bus);
    return tl::unexpected("Failed to build the tray icon: " + why);
  }
  t.bus = bus;
  static const GDBusInterfaceVTable item_vtable{
      &Impl::item_call, &Impl::item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable{
      &Impl::menu_call, &Impl::menu_property, nullptr, {}};
  t.item_registration = g_dbus_connection_register_object(
      bus, ITEM_PATH, g_dbus_node_info_lookup_interface(t.node, "org.kde.StatusNotifierItem"),
      &item_vtable, &t, nullptr, &error);
  if (t.item_registration) {
    t.menu_registration = g_dbus_connection_register_object(
        bus, MENU_PATH, g_dbus_node_info_lookup_interface(t.node, "com.canonical.dbusmenu"),
        &menu_vtable, &t, nullptr, &error);
  }
  if (!t.item_registration || !t.menu_registration) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return tl::unexpected("Failed to build the tray icon: " + why);
  }

  static int instance = 0;
  t.service_name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++instance);
  t.name_owner =
      g_bus_own_name_on_connection(bus, t.service_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   &Impl::on_name_acquired, &Impl::on_name_lost, &t, nullptr);
  return tray;
}

}  // namespace vendaro::shell::gtk
