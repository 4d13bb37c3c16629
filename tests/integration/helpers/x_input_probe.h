#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Watches what reaches an X display from outside, as applications there would see it: the raw
// key and button events of every device on the root window, and the keysyms (modifiers left
// out) a focused window
// of its own reads.
namespace vendaro::testing {

struct XSeen {
  enum Kind { RawKeyDown, RawKeyUp, RawButtonDown, RawButtonUp, KeySym };
  Kind kind;
  unsigned long value;  // keycode, button or keysym
  std::chrono::steady_clock::time_point at;
  bool operator==(const XSeen& o) const { return kind == o.kind && value == o.value; }
};

std::string describe(const XSeen& s);
std::string describe(const std::vector<XSeen>& seen);

class XInputProbe {
 public:
  // Opens the display, maps a focused window and starts reading. Empty on failure.
  static std::unique_ptr<XInputProbe> open(const std::string& display);
  ~XInputProbe();

  std::vector<XSeen> take();
  std::vector<XSeen> get();
  // Waits until `done` holds on what was seen so far, up to `limit`.
  bool wait_for(const std::function<bool(const std::vector<XSeen>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The pointer's position on the screen.
  std::pair<int, int> pointer() const;
  // Puts the pointer somewhere without input events.
  void warp(int x, int y) const;
  int screen_width() const;
  // Whether the server holds this keycode down now.
  bool key_is_down(unsigned keycode) const;
  // The keysym shown by a keycode at level 0 (for spare-keycode checks).
  unsigned long keysym_of(unsigned keycode) const;

 private:
  XInputProbe() = default;
  void run();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<XSeen> seen_;
};

// Only the raw key events, or only the keysyms.
std::vector<XSeen> only(const std::vector<XSeen>& seen, std::initializer_list<XSeen::Kind> kinds);

}  // namespace vendaro::testing
