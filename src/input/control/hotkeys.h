#pragma once

#include <bitset>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Hotkey recognition of the controlling side: which chords are bound to which switch, and which
// keys are held as captured.
namespace vendaro::input {

using KeyCode = std::uint16_t;

struct HotkeyLocal {
  bool operator==(const HotkeyLocal&) const = default;
};
struct HotkeyCycle {
  bool operator==(const HotkeyCycle&) const = default;
};
struct HotkeyTarget {
  std::string id;
  bool operator==(const HotkeyTarget&) const = default;
};
// Local gives control back here, Target controls one target, Cycle moves along the ring.
using HotkeyAction = std::variant<HotkeyLocal, HotkeyTarget, HotkeyCycle>;
// "Local", "Cycle" or "Target(\"{id}\")", as the log shows it.
std::string debug_text(const HotkeyAction& action);

struct HotkeyBinding {
  std::set<KeyCode> keys;  // normalised
  std::size_t count = 0;
  HotkeyAction action;
};

// Right-hand modifiers count as their left-hand twins.
KeyCode normalize_key(KeyCode code);
std::set<KeyCode> normalize_hotkey_keys(const std::vector<KeyCode>& keys);

namespace hotkey {
struct Pass {
  bool operator==(const Pass&) const = default;
};  // ordinary input
struct Repeat {
  bool operator==(const Repeat&) const = default;
};  // auto-repeat of a held key
struct Swallow {
  bool operator==(const Swallow&) const = default;
};  // repeat or release of a key that fired a hotkey
struct Fire {
  HotkeyAction action;
  bool operator==(const Fire&) const = default;
};
}  // namespace hotkey
using HotkeyOutcome = std::variant<hotkey::Pass, hotkey::Repeat, hotkey::Swallow, hotkey::Fire>;

// The bindings and the held keys. Not thread-safe: the controller's state lock guards it.
class HotkeyMatcher {
 public:
  // One binding per pair with a non-empty key list, in the given order; held keys stay.
  void set_hotkeys(const std::vector<std::pair<std::vector<KeyCode>, HotkeyAction>>& pairs);
  const std::vector<HotkeyBinding>& bindings() const { return bindings_; }

  HotkeyOutcome match(KeyCode code, bool pressed);
  void clear_held();
  bool any_held() const { return held_count_ > 0; }
  std::set<KeyCode> held_normalized() const;

 private:
  // One bit per code: tracking keys allocates nothing, so forwarding a key allocates nothing.
  using CodeSet = std::bitset<65536>;
  std::vector<HotkeyBinding> bindings_;
  CodeSet held_;
  CodeSet swallowed_;
  CodeSet held_normalized_;
  std::size_t held_count_ = 0;
};

}  // namespace vendaro::input
