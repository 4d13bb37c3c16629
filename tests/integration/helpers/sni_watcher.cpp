#include "helpers/sni_watcher.h"

#ifdef VENDARO_HAVE_GTK

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vendaro::testing {

namespace {

const char* WATCHER_XML = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

struct SniWatcher::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint owner = 0;
  std::thread thread;
  std::atomic<bool> owned{false};
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> items;

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::string name = sender ? sender : "";
      std::string path = "/StatusNotifierItem";
      if (service && service[0] == '/')
        path = service;
      else if (service && *service)
        name = service;
      {
        std::lock_guard lock(self->mutex);
        self->items.emplace_back(name, path);
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& [name, path] : self->items)
      g_variant_builder_add(&b, "s", (name + path).c_str());
    return g_variant_builder_end(&b);
  }
};

SniWatcher::SniWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<SniWatcher> SniWatcher::start(const std::string& bus_address) {
  auto impl = std::make_unique<Impl>();
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  g_main_context_push_thread_default(impl->context);
  GError* error = nullptr;
  impl->connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!impl->connection) {
    g_main_context_pop_thread_default(impl->context);
    if (error) g_error_free(error);
    return nullptr;
  }
  impl->node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
  impl->registration = g_dbus_connection_register_object(impl->connection, "/StatusNotifierWatcher",
                                                         impl->node->interfaces[0], &vtable,
                                                         impl.get(), nullptr, nullptr);
  impl->owner = g_bus_own_name_on_connection(
      impl->connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->owned = true; },
      nullptr, impl.get(), nullptr);
  g_main_context_pop_thread_default(impl->context);
  impl->thread = std::thread([raw = impl.get()] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  for (int i = 0; i < 200 && !impl->owned; ++i) g_usleep(10000);
  return std::unique_ptr<SniWatcher>(new SniWatcher(std::move(impl)));
}

SniWatcher::~SniWatcher() {
  if (!impl_) return;
  g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->owner) g_bus_unown_name(impl_->owner);
  if (impl_->registration)
    g_dbus_connection_unregister_object(impl_->connection, impl_->registration);
  if (impl_->connection) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::optional<std::pair<std::string, std::string>> SniWatcher::item() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->items.empty()) return std::nullopt;
  return impl_->items.front();
}

namespace {

std::optional<std::string> menu_path(GDBusConnection* c, const std::string& name,
                                     const std::string& path) {
  GVariant* reply = g_dbus_connection_call_sync(
      c, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  std::string out = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

}  // namespace

std::vector<MenuEntry> SniWatcher::menu() const {
  std::vector<MenuEntry> out;
  auto it = item();
  if (!it) return out;
  auto path = menu_path(impl_->connection, it->first, it->second);
  if (!path) return out;
  const gchar* no_props[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->connection, it->first.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_props), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

bool SniWatcher::click(int id) const {
  auto it = item();
  if (!it) return false;
  auto path = menu_path(impl_->connection, it->first, it->second);
  if (!path) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->connection, it->first.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

namespace {

bool call_item(GDBusConnection* c, const std::pair<std::string, std::string>& item,
               const char* method) {
  GVariant* reply = g_dbus_connection_call_sync(
      c, item.first.c_str(), item.second.c_str(), "org.kde.StatusNotifierItem", method,
      g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

bool SniWatcher::activate() const {
  auto it = item();
  return it && call_item(impl_->connection, *it, "Activate");
}

bool SniWatcher::secondary_activate() const {
  auto it = item();
  return it && call_item(impl_->connection, *it, "SecondaryActivate");
}

std::string SniWatcher::item_property(const std::string& name) const {
  auto it = item();
  if (!it) return "";
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->connection, it->first.c_str(), it->second.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return "";
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  gchar* text = g_variant_print(inner, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
