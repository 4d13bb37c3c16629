#include "helpers/x_input.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>

namespace vendaro::testing {
namespace {

XDevice* open_slave(Display* dpy, int use, const char* word) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  XDevice* dev = nullptr;
  for (int i = 0; i < n && !dev; ++i) {
    if (info[i].use != use || !info[i].name) continue;
    if (std::strstr(info[i].name, "XTEST") || !std::strstr(info[i].name, word)) continue;
    dev = XOpenDevice(dpy, static_cast<XID>(info[i].deviceid));
  }
  if (info) XIFreeDeviceInfo(info);
  return dev;
}

}  // namespace

XInputDriver::XInputDriver(const std::string& display) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  keyboard_ = open_slave(dpy_, XISlaveKeyboard, "keyboard");
  mouse_ = open_slave(dpy_, XISlavePointer, "mouse");
  // Plain deltas: no pointer acceleration.
  XChangePointerControl(dpy_, True, True, 1, 1, 0);
  XSync(dpy_, False);
}

XInputDriver::~XInputDriver() {
  if (!dpy_) return;
  if (keyboard_) XCloseDevice(dpy_, keyboard_);
  if (mouse_) XCloseDevice(dpy_, mouse_);
  XCloseDisplay(dpy_);
}

void XInputDriver::key(int evdev, bool pressed) {
  XTestFakeDeviceKeyEvent(dpy_, keyboard_, static_cast<unsigned>(evdev + 8), pressed, nullptr, 0,
                          CurrentTime);
  XSync(dpy_, False);
}

void XInputDriver::tap(int evdev) {
  key(evdev, true);
  key(evdev, false);
}

void XInputDriver::button(int x_button, bool pressed) {
  XTestFakeDeviceButtonEvent(dpy_, mouse_, static_cast<unsigned>(x_button), pressed, nullptr, 0,
                             CurrentTime);
  XSync(dpy_, False);
}

void XInputDriver::move(int dx, int dy) {
  int axes[2] = {dx, dy};
  XTestFakeDeviceMotionEvent(dpy_, mouse_, True, 0, axes, 2, CurrentTime);
  XSync(dpy_, False);
}

void XInputDriver::xtest_key(int evdev, bool pressed) {
  XTestFakeKeyEvent(dpy_, static_cast<unsigned>(evdev + 8), pressed, CurrentTime);
  XSync(dpy_, False);
}

void XInputDriver::xtest_button(int x_button, bool pressed) {
  XTestFakeButtonEvent(dpy_, static_cast<unsigned>(x_button), pressed, CurrentTime);
  XSync(dpy_, False);
}

void XInputDriver::xtest_move_to(int x, int y) {
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XSync(dpy_, False);
}

FocusWindow::FocusWindow(const std::string& display) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask);
  XMapWindow(dpy_, win_);
  XSync(dpy_, False);
  focus();
}

FocusWindow::~FocusWindow() {
  if (dpy_) XCloseDisplay(dpy_);
}

void FocusWindow::focus() {
  XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
  XSync(dpy_, False);
}

std::vector<int> FocusWindow::pressed_keys() {
  XSync(dpy_, False);
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == KeyPress) keys_.push_back(static_cast<int>(ev.xkey.keycode) - 8);
  }
  return keys_;
}

ForeignGrab::ForeignGrab(const std::string& display) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  held_ = XGrabKeyboard(dpy_, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync,
                        CurrentTime) == GrabSuccess;
  XSync(dpy_, False);
}

ForeignGrab::~ForeignGrab() {
  if (!dpy_) return;
  XUngrabKeyboard(dpy_, CurrentTime);
  XCloseDisplay(dpy_);
}

int fill_free_keycodes(const std::string& display, int leave) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return -1;
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  int free_left = 0;
  for (int kc = min; map != nullptr && kc <= max; ++kc) {
    bool empty = true;
    for (int l = 0; l < per; ++l) empty = empty && map[(kc - min) * per + l] == NoSymbol;
    if (!empty) continue;
    if (free_left < leave) {
      ++free_left;
      continue;
    }
    // Function keys far past any keyboard's: nothing types them.
    KeySym sym = XK_F13 + static_cast<KeySym>(kc % 20);
    XChangeKeyboardMapping(d, kc, 1, &sym, 1);
  }
  if (map != nullptr) XFree(map);
  XSync(d, False);
  XCloseDisplay(d);
  return free_left;
}

ServerGrab::ServerGrab(const std::string& display) {
  dpy_ = XOpenDisplay(display.c_str());
  if (!dpy_) return;
  XGrabServer(dpy_);
  XSync(dpy_, False);
}

ServerGrab::~ServerGrab() {
  if (!dpy_) return;
  XUngrabServer(dpy_);
  XSync(dpy_, False);
  XCloseDisplay(dpy_);
}

}  // namespace vendaro::testing
