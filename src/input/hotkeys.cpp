#include "input/hotkeys.h"

#include <algorithm>

namespace vendaro::input {

std::string debug_text(const HotkeyAction& action) {
  if (std::holds_alternative<HotkeyLocal>(action)) return "Local";
  if (std::holds_alternative<HotkeyCycle>(action)) return "Cycle";
  return "Target(\"" + std::get<HotkeyTarget>(action).id + "\")";
}

KeyCode normalize_key(KeyCode code) {
  switch (code) {
    case 97:
      return 29;  // right Ctrl
    case 54:
      return 42;  // right Shift
    case 100:
      return 56;  // right Alt
    case 126:
      return 125;  // right Meta
    default:
      return code;
  }
}

std::set<KeyCode> normalize_hotkey_keys(const std::vector<KeyCode>& keys) {
  std::set<KeyCode> out;
  for (KeyCode k : keys) out.insert(normalize_key(k));
  return out;
}

void HotkeyMatcher::set_hotkeys(
    const std::vector<std::pair<std::vector<KeyCode>, HotkeyAction>>& pairs) {
  bindings_.clear();
  for (const auto& [keys, action] : pairs) {
    if (keys.empty()) continue;
    auto set = normalize_hotkey_keys(keys);
    bindings_.push_back({set, set.size(), action});
  }
}

HotkeyOutcome HotkeyMatcher::match(KeyCode code, bool pressed) {
  if (pressed) {
    if (!held_.insert(code).second) {
      if (swallowed_.count(code)) return hotkey::Swallow{};
      return hotkey::Repeat{};
    }
    KeyCode n = normalize_key(code);
    held_normalized_.insert(n);
    const HotkeyBinding* best = nullptr;
    for (const auto& b : bindings_) {
      if (!b.keys.count(n)) continue;
      if (!std::includes(held_normalized_.begin(), held_normalized_.end(), b.keys.begin(),
                         b.keys.end())) {
        continue;
      }
      // The largest chord wins; among equals the later binding.
      if (!best || b.count >= best->count) best = &b;
    }
    if (!best) return hotkey::Pass{};
    swallowed_.insert(code);
    return hotkey::Fire{best->action};
  }
  held_.erase(code);
  KeyCode n = normalize_key(code);
  bool twin_held =
      std::any_of(held_.begin(), held_.end(), [&](KeyCode k) { return normalize_key(k) == n; });
  if (!twin_held) held_normalized_.erase(n);
  if (swallowed_.erase(code)) return hotkey::Swallow{};
  return hotkey::Pass{};
}

void HotkeyMatcher::clear_held() {
  held_.clear();
  swallowed_.clear();
  held_normalized_.clear();
}

}  // namespace vendaro::input
