#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

#include <string>
#include <vector>

// Drives an X display as its user would, for capture tests: "physical" keys, buttons and motion
// through the server's own keyboard and mouse devices (so grabs apply to them), other XTest
// input, and a focused window that records the keys it is given.
namespace vendaro::testing {

class XInputDriver {
 public:
  explicit XInputDriver(const std::string& display);
  ~XInputDriver();
  bool ok() const { return keyboard_ != nullptr && mouse_ != nullptr; }

  // On the Xvfb keyboard and mouse; evdev codes for keys.
  void key(int evdev, bool pressed);
  void tap(int evdev);
  void button(int x_button, bool pressed);
  void move(int dx, int dy);
  // Through the core XTest devices (flagged as injected).
  void xtest_key(int evdev, bool pressed);
  void xtest_button(int x_button, bool pressed);
  // Moves the pointer to a screen position through the core XTest pointer.
  void xtest_move_to(int x, int y);
  Display* display() const { return dpy_; }

 private:
  Display* dpy_ = nullptr;
  XDevice* keyboard_ = nullptr;
  XDevice* mouse_ = nullptr;
};

// A mapped window holding the input focus; counts the key presses it receives.
class FocusWindow {
 public:
  explicit FocusWindow(const std::string& display);
  ~FocusWindow();
  // Reads the events that have arrived; answers the evdev codes of the key presses.
  std::vector<int> pressed_keys();
  void focus();

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::vector<int> keys_;
};

// Another client holding the keyboard grabbed, as a screen locker or a menu would.
class ForeignGrab {
 public:
  explicit ForeignGrab(const std::string& display);
  ~ForeignGrab();
  bool held() const { return held_; }

 private:
  Display* dpy_ = nullptr;
  bool held_ = false;
};

// Gives every keycode of `display` that shows no symbol one of its own, but for `leave` of them;
// answers how many are left free.
int fill_free_keycodes(const std::string& display, int leave);

// Another client holding the whole server grabbed: other clients' requests, and new clients,
// wait until it lets go.
class ServerGrab {
 public:
  explicit ServerGrab(const std::string& display);
  ~ServerGrab();
  bool held() const { return dpy_ != nullptr; }

 private:
  Display* dpy_ = nullptr;
};

}  // namespace vendaro::testing
