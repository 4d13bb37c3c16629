#include "input/control/hotkeys.h"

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
    if (held_.test(code)) {
      if (swallowed_.test(code)) return hotkey::Swallow{};
      return hotkey::Repeat{};
    }
    held_.set(code);
    ++held_count_;
    KeyCode n = normalize_key(code);
    held_normalized_.set(n);
    const HotkeyBinding* best = nullptr;
    for (const auto& b : bindings_) {
      if (!b.keys.count(n)) continue;
      if (!std::all_of(b.keys.begin(), b.keys.end(),
                       [&](KeyCode k) { return held_normalized_.test(k); })) {
        continue;
      }
      // The largest chord wins; among equals the later binding.
      if (!best || b.count >= best->count) best = &b;
    }
    if (!best) return hotkey::Pass{};
    swallowed_.set(code);
    return hotkey::Fire{best->action};
  }
  if (held_.test(code)) {
    held_.reset(code);
    --held_count_;
  }
  KeyCode n = normalize_key(code);
  // Only a modifier and its right-hand twin share a normalised code.
  bool twin_held = false;
  for (KeyCode k : {n, KeyCode(97), KeyCode(54), KeyCode(100), KeyCode(126)}) {
    if (held_.test(k) && normalize_key(k) == n) twin_held = true;
  }
  if (!twin_held) held_normalized_.reset(n);
  if (swallowed_.test(code)) {
    swallowed_.reset(code);
    return hotkey::Swallow{};
  }
  return hotkey::Pass{};
}

void HotkeyMatcher::clear_held() {
  held_.reset();
  swallowed_.reset();
  held_normalized_.reset();
  held_count_ = 0;
}

std::set<KeyCode> HotkeyMatcher::held_normalized() const {
  std::set<KeyCode> out;
  for (std::size_t i = 0; i < held_normalized_.size(); ++i) {
    if (held_normalized_.test(i)) out.insert(static_cast<KeyCode>(i));
  }
  return out;
}

}  // namespace vendaro::input
