#include "helpers/x_input_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vendaro::testing {

struct XInputProbe::Impl {
  Display* events = nullptr;  // read by the probe's thread
  Display* query = nullptr;   // for questions from the test's thread
  Window window = 0;
  int xi_opcode = 0;
  ~Impl() {
    if (events) XCloseDisplay(events);
    if (query) XCloseDisplay(query);
  }
};

std::string describe(const XSeen& s) {
  static const char* names[] = {"raw key down", "raw key up", "raw button down", "raw button up",
                                "keysym"};
  char buf[64];
  std::snprintf(buf, sizeof buf, s.kind == XSeen::KeySym ? "%s 0x%lx" : "%s %lu", names[s.kind],
                s.value);
  return buf;
}

std::string describe(const std::vector<XSeen>& seen) {
  std::string out;
  for (const auto& s : seen) out += describe(s) + "; ";
  return out;
}

std::vector<XSeen> only(const std::vector<XSeen>& seen, std::initializer_list<XSeen::Kind> kinds) {
  std::vector<XSeen> out;
  for (const auto& s : seen)
    if (std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end()) out.push_back(s);
  return out;
}

std::unique_ptr<XInputProbe> XInputProbe::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->events = XOpenDisplay(display.c_str());
  impl->query = XOpenDisplay(display.c_str());
  if (!impl->events || !impl->query) return nullptr;
  Display* d = impl->events;
  int event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &impl->xi_opcode, &event, &error)) return nullptr;
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success) return nullptr;

  Window root = DefaultRootWindow(d);
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XISetMask(mask_bits, XI_RawButtonPress);
  XISetMask(mask_bits, XI_RawButtonRelease);
  XISelectEvents(d, root, &mask, 1);

  impl->window = XCreateSimpleWindow(d, root, 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(d, impl->window, KeyPressMask | StructureNotifyMask);
  XMapWindow(d, impl->window);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, impl->window, RevertToParent, CurrentTime);
  XSync(d, False);

  std::unique_ptr<XInputProbe> p(new XInputProbe);
  p->impl_ = std::move(impl);
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

XInputProbe::~XInputProbe() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void XInputProbe::run() {
  Display* d = impl_->events;
  while (!stop_) {
    if (XPending(d) == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    auto now = std::chrono::steady_clock::now();
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      continue;
    }
    if (ev.type == KeyPress) {
      KeySym sym = XLookupKeysym(&ev.xkey, (ev.xkey.state & ShiftMask) ? 1 : 0);
      if (IsModifierKey(sym)) continue;
      std::lock_guard l(mutex_);
      seen_.push_back({XSeen::KeySym, sym, now});
      continue;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != impl_->xi_opcode) continue;
    if (!XGetEventData(d, &ev.xcookie)) continue;
    auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
    XSeen::Kind kind{};
    bool known = true;
    switch (ev.xcookie.evtype) {
      case XI_RawKeyPress:
        kind = XSeen::RawKeyDown;
        break;
      case XI_RawKeyRelease:
        kind = XSeen::RawKeyUp;
        break;
      case XI_RawButtonPress:
        kind = XSeen::RawButtonDown;
        break;
      case XI_RawButtonRelease:
        kind = XSeen::RawButtonUp;
        break;
      default:
        known = false;
    }
    if (known) {
      std::lock_guard l(mutex_);
      seen_.push_back({kind, static_cast<unsigned long>(raw->detail), now});
    }
    XFreeEventData(d, &ev.xcookie);
  }
}

std::vector<XSeen> XInputProbe::take() {
  std::lock_guard l(mutex_);
  return std::exchange(seen_, {});
}

std::vector<XSeen> XInputProbe::get() {
  std::lock_guard l(mutex_);
  return seen_;
}

bool XInputProbe::wait_for(const std::function<bool(const std::vector<XSeen>&)>& done,
                           std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(get())) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::pair<int, int> XInputProbe::pointer() const {
  std::lock_guard l(mutex_);
  Display* d = impl_->query;
  Window root_ret, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

void XInputProbe::warp(int x, int y) const {
  std::lock_guard l(mutex_);
  Display* d = impl_->query;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

int XInputProbe::screen_width() const {
  std::lock_guard l(mutex_);
  return DisplayWidth(impl_->query, DefaultScreen(impl_->query));
}

bool XInputProbe::key_is_down(unsigned keycode) const {
  std::lock_guard l(mutex_);
  char keys[32] = {};
  XQueryKeymap(impl_->query, keys);
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

unsigned long XInputProbe::keysym_of(unsigned keycode) const {
  std::lock_guard l(mutex_);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(impl_->query, static_cast<KeyCode>(keycode), 1, &per);
  unsigned long out = syms && per > 0 ? syms[0] : 0;
  if (syms) XFree(syms);
  return out;
}

}  // namespace vendaro::testing
