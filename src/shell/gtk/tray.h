#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vendaro::shell::gtk {

// The notification-area icon: a StatusNotifierItem of our own on the session bus, with the menu
// "Show Vendaro", "Quit" served as a D-Bus menu. A left click (the host's Activate) shows the
// window; the host opens the menu as it does by default. Main thread only. Without a session
// bus there is no icon, which is logged; without a host the icon waits for one.
class Tray {
 public:
  struct Options {
    std::string identifier;
    std::string product_name;
    std::filesystem::path icon_dir;  // a private folder the icon file is written to
    // "show" for the menu's first item and for a left click on the icon, "quit" for the second.
    std::function<void(std::string_view item_id)> on_menu;
  };

  // Fails with the error of a part that could not be built. A stored icon that does not decode
  // is a broken build and ends the process ("Failed to load tray icon").
  static tl::expected<std::unique_ptr<Tray>, std::string> create(Options options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether the icon is on the bus (false when there was no session bus).
  bool active() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a session bus can be reached without starting one.
bool session_bus_available();

}  // namespace vendaro::shell::gtk
