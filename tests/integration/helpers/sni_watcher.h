#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

// A minimal StatusNotifierWatcher on a session bus, standing in for a desktop's notification
// area: it accepts item registrations, and lets a test read an item's menu and click its
// entries over D-Bus as a host would.
namespace vendaro::testing {

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
};

class SniWatcher {
 public:
  // Connects to the bus and owns org.kde.StatusNotifierWatcher; null when that fails.
  static std::unique_ptr<SniWatcher> start(const std::string& bus_address);
  ~SniWatcher();

  // The first registered item as (bus name, object path), once one registered.
  std::optional<std::pair<std::string, std::string>> item() const;
  // The item's menu entries (top level), read through com.canonical.dbusmenu.
  std::vector<MenuEntry> menu() const;
  // Sends a "clicked" event for the menu entry with this id.
  bool click(int id) const;
  // Calls the item's Activate (a left click) or SecondaryActivate (a middle click).
  bool activate() const;
  bool secondary_activate() const;
  // One property of the item, printed in GVariant text form; empty when it cannot be read.
  std::string item_property(const std::string& name) const;

  struct Impl;

 private:
  explicit SniWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vendaro::testing
