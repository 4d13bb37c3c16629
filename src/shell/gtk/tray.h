#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vendaro::shell::gtk {

// The notification-area icon (a StatusNotifierItem through libayatana-appindicator) with the
// menu "Show Vendaro", "Quit". Main thread only. Without a session bus there is no icon, which
// is logged; without a host the icon waits for one.
class Tray {
 public:
  struct Options {
    std::string identifier;
    std::string product_name;
    std::filesystem::path icon_dir;  // a private folder the icon file is written to
    std::function<void(std::string_view item_id)> on_menu;  // "show" or "quit"
  };

  // Fails with the error of a part that could not be built. A stored icon that does not decode
  // is a broken build and ends the process ("Failed to load tray icon").
  static tl::expected<std::unique_ptr<Tray>, std::string> create(Options options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether an indicator exists (false when there was no session bus).
  bool active() const { return indicator_ != nullptr; }

 private:
  explicit Tray(Options options) : options_(std::move(options)) {}
  Options options_;
  void* indicator_ = nullptr;  // AppIndicator*
  void* menu_ = nullptr;       // GtkWidget*
};

// Whether a session bus can be reached without starting one.
bool session_bus_available();

}  // namespace vendaro::shell::gtk
