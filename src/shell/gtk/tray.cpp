#include "shell/gtk/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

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

bool stored_icon_decodes() {
  auto png = config::tray_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return false;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  ok = pixbuf && gdk_pixbuf_get_width(pixbuf) == config::ICON_SIZE &&
       gdk_pixbuf_get_height(pixbuf) == config::ICON_SIZE;
  g_object_unref(loader);
  return ok;
}

constexpr const char* ITEM_ID_KEY = "vendaro-item-id";

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* on_menu = static_cast<std::function<void(std::string_view)>*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ITEM_ID_KEY));
  if (id && *on_menu) (*on_menu)(id);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
  if (connected)
    log()->info("[APP] Notification-area icon registered");
  else
    log()->warn("[APP] No notification-area host; the icon waits for one");
}

}  // namespace

bool session_bus_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

tl::expected<std::unique_ptr<Tray>, std::string> Tray::create(Options options) {
  if (!stored_icon_decodes()) {
    std::fprintf(stderr, "Failed to load tray icon\n");
    std::exit(101);
  }
  std::unique_ptr<Tray> tray(new Tray(std::move(options)));
  if (!session_bus_available()) {
    log()->warn("[APP] No session bus; the notification-area icon is not shown");
    return tray;
  }

  auto png = config::tray_icon_png();
  auto icon_path = tray->options_.icon_dir / (std::string(ICON_NAME) + ".png");
  auto written = core::write_file_atomically(
      icon_path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0600);
  if (!written) return tl::unexpected("Failed to store the tray icon: " + written.error());

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label(("Show " + tray->options_.product_name).c_str());
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  if (!menu || !show || !quit) return tl::unexpected(std::string("Failed to build the tray menu"));
  g_object_set_data(G_OBJECT(show), ITEM_ID_KEY, const_cast<char*>("show"));
  g_object_set_data(G_OBJECT(quit), ITEM_ID_KEY, const_cast<char*>("quit"));
  g_signal_connect(show, "activate", G_CALLBACK(on_item_activate), &tray->options_.on_menu);
  g_signal_connect(quit, "activate", G_CALLBACK(on_item_activate), &tray->options_.on_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);

  AppIndicator* indicator = app_indicator_new_with_path(
      tray->options_.identifier.c_str(), ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
      tray->options_.icon_dir.c_str());
  if (!indicator) {
    g_object_unref(menu);
    return tl::unexpected(std::string("Failed to build the tray icon"));
  }
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
  app_indicator_set_title(indicator, tray->options_.product_name.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The host's activate (a middle or primary click, as the host maps it) shows the window.
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->indicator_ = indicator;
  tray->menu_ = menu;
  return tray;
}

Tray::~Tray() {
  if (indicator_) {
    app_indicator_set_status(static_cast<AppIndicator*>(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(static_cast<GtkWidget*>(menu_));
    g_object_unref(menu_);
  }
}

}  // namespace vendaro::shell::gtk
