#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The capture back-end interface that the controller holds, and the events it reports.
namespace vendaro::input::capture {

// One local input event in evdev codes.
struct PointerMotion {
  float dx = 0;  // relative pixels
  float dy = 0;
  bool operator==(const PointerMotion&) const = default;
};
struct MouseButton {
  std::uint16_t code = 0;  // 272 to 276 from capture
  bool pressed = false;
  bool operator==(const MouseButton&) const = default;
};
struct Scroll {
  float dx = 0;  // wheel units, 120 a notch
  float dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  std::uint16_t code = 0;  // evdev KEY_*
  bool pressed = false;
  bool operator==(const Key&) const = default;
};
using CaptureEvent = std::variant<PointerMotion, MouseButton, Scroll, Key>;

// What a back end is given by the controller. Every callable is called on the back end's reader
// thread, one at a time, and must not wait on anything but short locks.
struct CaptureHooks {
  // Judges one captured event; true swallows it here.
  std::function<bool(const CaptureEvent&)> on_event;
  // True while control of this machine is held by a host here: events injected through XTest
  // then pass without reaching `on_event`, so what a host injects is never forwarded again.
  std::function<bool()> being_controlled;
  // Capture ended by itself; the text says why ("input hook worker exited: {}"). Not called for
  // stop().
  std::function<void(const std::string&)> on_stopped;
  // Engaging asked for the keyboard and mouse and did not get them within a second.
  std::function<void()> on_grab_failed;
};

// A running capture back end. name() and failed() may be called from any thread.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual std::string_view name() const = 0;
  // Ends capture and waits for its threads and processes. Idempotent.
  virtual void stop() = 0;
  // The controlling flag changed: take or give back the keyboard and mouse at once.
  virtual void controlling_changed(bool controlling) = 0;
  // The hotkey chords (evdev codes, completing key last) whose completing key must not reach
  // local applications while control is here.
  virtual void set_hotkeys(const std::vector<std::vector<std::uint16_t>>& chords) = 0;
  // Capture has ended by itself (the worker died); the back end should be dropped.
  virtual bool failed() const = 0;
};

}  // namespace vendaro::input::capture
