#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Injection: turns the controlling host's input messages into local keyboard and mouse input.
// Codes are Linux evdev codes as they travel on the wire.
namespace vendaro::input {

using InjectResult = tl::expected<void, std::string>;

// One injection back end. Every call runs under the receiving side's injector lock, so an
// implementation needs no lock of its own. Codes without a mapping succeed and do nothing.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual const char* name() const = 0;
  // Relative motion in pixels; fractions carry over to the next call.
  virtual InjectResult move_pointer(float dx, float dy) = 0;
  virtual InjectResult button(std::uint16_t code, bool pressed) = 0;
  // Wheel amounts, 120 a notch; parts of a notch carry over.
  virtual InjectResult scroll(float dx, float dy) = 0;
  virtual InjectResult key(std::uint16_t code, bool pressed) = 0;
  virtual InjectResult type_text(std::string_view text) = 0;
  // Types from the start of `text` until it is done or has to wait, which a back end may need
  // between characters (clients still looking up a key it wants to change); the caller waits
  // without its lock and goes on with the rest. The default types the whole text at once.
  struct TextPart {
    std::size_t typed = 0;                                           // bytes of `text` dealt with
    std::optional<std::chrono::steady_clock::time_point> resume_at;  // set when it stopped early
    InjectResult result;
  };
  virtual TextPart type_text_part(std::string_view text) {
    return {text.size(), std::nullopt, type_text(text)};
  }
  // A host has taken control; after release_all let go of everything.
  virtual void on_take_control() {}
  virtual void on_release_all() {}
};

using InjectorPtr = std::unique_ptr<InputInjector>;
// Stores a new restore token of a desktop input portal (never called by the X back end).
using PersistRestoreToken = std::function<void(std::string)>;
using InjectorFactory = std::function<tl::expected<InjectorPtr, std::string>(
    std::optional<std::string> restore_token, PersistRestoreToken persist)>;

// The back end of this platform (XTest on the X display of the session). Errors: "No X display
// (DISPLAY is not set)", "Input injection needs an X11 session (this session is {})", "Can't open
// the X display {}", "The X server has no XTEST extension".
tl::expected<InjectorPtr, std::string> create_injector(std::optional<std::string> restore_token,
                                                       PersistRestoreToken persist);

// Left and right Ctrl, Shift, Alt and Meta.
bool is_modifier_key(std::uint16_t code);
// (modifiers, others), each in input order.
std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>> split_modifier_keys(
    const std::vector<std::uint16_t>& codes);

// The current back end with the keys and buttons pressed through it, so that whatever a host
// holds down can be let go when control changes, the host goes, or the back end is replaced.
class TrackedInjector {
 public:
  bool has_injector() const { return injector_ != nullptr; }
  InputInjector* get() const { return injector_.get(); }
  const char* name() const { return injector_ ? injector_->name() : nullptr; }

  // A repeated press and a release of what is not held are not passed on.
  InjectResult key(std::uint16_t code, bool pressed);
  InjectResult button(std::uint16_t code, bool pressed);
  // Buttons up, then other keys, then modifiers, each in ascending order; errors dropped.
  void release_all();

  // Releases what the old back end holds before it goes, so no key stays down in the server.
  void replace(InjectorPtr next);
  void reset() { replace(nullptr); }

  const std::set<std::uint16_t>& held_keys() const { return keys_; }
  const std::set<std::uint16_t>& held_buttons() const { return buttons_; }

 private:
  InjectorPtr injector_;
  std::set<std::uint16_t> keys_;
  std::set<std::uint16_t> buttons_;
};

}  // namespace vendaro::input
