#include "input/inject/xtest_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.h"
#include "input/inject/x11_mapping.h"
#include "input/x11/connection.h"

namespace vendaro::input {
namespace {

auto log() {
  static auto l = core::logger("vendaro_lib::input::inject");
  return l;
}

constexpr unsigned BUTTON_WHEEL_UP = 4;
// How long a spare keycode keeps its character after its last key before it is remapped.
constexpr auto SPARE_SETTLE = std::chrono::milliseconds(25);
constexpr unsigned BUTTON_WHEEL_DOWN = 5;
constexpr unsigned BUTTON_WHEEL_LEFT = 6;
constexpr unsigned BUTTON_WHEEL_RIGHT = 7;

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(std::unique_ptr<x11::Connection> conn)
      : conn_(std::move(conn)), d_(conn_->display()) {
    load_keymap();
    shift_ = XKeysymToKeycode(d_, XK_Shift_L);
    KeyCode escape = XKeysymToKeycode(d_, XK_Escape);
    if (escape != 9) {
      log()->warn(
          "[INPUT] The X keymap is not evdev-ordered (Escape is keycode {}); keys may "
          "land on other keys",
          escape);
    }
    release_leftovers();
  }

  ~XTestInjector() override {
    if (conn_->lost()) return;
    // Give borrowed keycodes back; the mapping change reaches clients after our last key.
    for (const auto& [keycode, sym] : spare_in_use_) {
      if (sym == NoSymbol) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d_, keycode, 2, none, 1);
    }
    XSync(d_, False);
  }

  const char* name() const override { return "XTest"; }

  // Whoever asked for the release may go on as if nothing were held: wait for the server.
  void on_release_all() override {
    if (!conn_->lost()) (void)conn_->sync();
  }

  InjectResult move_pointer(float dx, float dy) override {
    auto px = motion_.add(dx, dy);
    if (px.dx == 0 && px.dy == 0) return {};
    XTestFakeRelativeMotionEvent(d_, px.dx, px.dy, CurrentTime);
    return finish();
  }

  InjectResult button(std::uint16_t code, bool pressed) override {
    auto b = x11map::button_for_evdev(code);
    if (!b) return {};
    XTestFakeButtonEvent(d_, *b, pressed ? True : False, CurrentTime);
    return finish();
  }

  InjectResult scroll(float dx, float dy) override {
    auto clicks = wheel_.add(dx, dy);
    if (clicks.vertical == 0 && clicks.horizontal == 0) return {};
    click(clicks.vertical > 0 ? BUTTON_WHEEL_UP : BUTTON_WHEEL_DOWN, std::abs(clicks.vertical));
    click(clicks.horizontal > 0 ? BUTTON_WHEEL_RIGHT : BUTTON_WHEEL_LEFT,
          std::abs(clicks.horizontal));
    return finish();
  }

  InjectResult key(std::uint16_t code, bool pressed) override {
    auto kc = x11map::keycode_for_evdev(code);
    if (!kc) return {};
    XTestFakeKeyEvent(d_, *kc, pressed ? True : False, CurrentTime);
    return finish();
  }

  InjectResult type_text(std::string_view text) override {
    std::optional<std::string> failure;
    while (!text.empty()) {
      auto part = type_text_part(text);
      if (!part.result && !failure) failure = part.result.error();
      text.remove_prefix(std::min(part.typed, text.size()));
      if (!part.resume_at) break;
      std::this_thread::sleep_until(*part.resume_at);
    }
    if (failure) return tl::unexpected(std::move(*failure));
    return {};
  }

  TextPart type_text_part(std::string_view text) override {
    auto keys = x11map::text_keys(text);
    if (keys.empty()) return {text.size(), std::nullopt, {}};
    // A keymap change by others since the last message.
    if (auto r = pump(); !r) return {text.size(), std::nullopt, std::move(r)};
    std::optional<std::string> failure;
    std::size_t typed = 0;
    for (const auto& k : keys) {
      if (auto until = spare_settles_at(k.keysym)) {
        // Clients get the keys typed so far while the caller waits.
        XSync(d_, False);
        return {typed, until, failed_or(std::move(failure), pump())};
      }
      auto r = type_keysym(k.keysym);
      if (!r && !failure) failure = r.error();
      typed = k.end;
    }
    return {text.size(), std::nullopt, failed_or(std::move(failure), finish())};
  }

 private:
  void click(unsigned button, int count) {
    for (int i = 0; i < count; ++i) {
      XTestFakeButtonEvent(d_, button, True, CurrentTime);
      XTestFakeButtonEvent(d_, button, False, CurrentTime);
    }
  }

  // Sends the message and reads what came back without waiting, so a rejected request is
  // reported and a keymap change is seen.
  InjectResult finish() { return pump(); }

  InjectResult pump() {
    if (conn_->lost()) return tl::unexpected(x11::lost_display_text(conn_->name()));
    while (!conn_->lost() && XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == MappingNotify) keymap_stale_ = true;
    }
    if (keymap_stale_) load_keymap();
    if (auto e = conn_->take_error()) return tl::unexpected(std::move(*e));
    return {};
  }

  // An injector that ended without letting go (killed, crashed) leaves its keys and buttons down
  // on the XTest devices, where keys even auto-repeat: let go of them first.
  void release_leftovers() {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &n);
    int released = 0;
    for (int i = 0; i < n; ++i) {
      if (info[i].name == nullptr || std::strstr(info[i].name, "XTEST") == nullptr) continue;
      if (info[i].use != XISlaveKeyboard && info[i].use != XISlavePointer) continue;
      XDevice* dev = XOpenDevice(d_, static_cast<XID>(info[i].deviceid));
      if (dev == nullptr) continue;
      if (XDeviceState* st = XQueryDeviceState(d_, dev)) {
        XInputClass* c = st->data;
        for (int k = 0; k < st->num_classes; ++k) {
          if (c->c_class == KeyClass) {
            auto* keys = reinterpret_cast<XKeyState*>(c);
            for (int code = 8; code < 256; ++code) {
              if ((keys->keys[code / 8] & (1 << (code % 8))) == 0) continue;
              XTestFakeDeviceKeyEvent(d_, dev, static_cast<unsigned>(code), False, nullptr, 0,
                                      CurrentTime);
              ++released;
            }
          } else if (c->c_class == ButtonClass) {
            auto* buttons = reinterpret_cast<XButtonState*>(c);
            for (int b = 1; b < 256 && b <= buttons->num_buttons; ++b) {
              if ((buttons->buttons[b / 8] & (1 << (b % 8))) == 0) continue;
              XTestFakeDeviceButtonEvent(d_, dev, static_cast<unsigned>(b), False, nullptr, 0,
                                         CurrentTime);
              ++released;
            }
          }
          c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
        }
        XFreeDeviceState(st);
      }
      XCloseDevice(d_, dev);
    }
    if (info != nullptr) XIFreeDeviceInfo(info);
    if (released > 0) {
      log()->info("[INPUT] Released {} keys and buttons left held by earlier injection", released);
      XSync(d_, False);
    }
  }

  void load_keymap() {
    keymap_stale_ = false;
    XDisplayKeycodes(d_, &min_keycode_, &max_keycode_);
    int count = max_keycode_ - min_keycode_ + 1;
    KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min_keycode_), count, &per_code_);
    keymap_.clear();
    if (map == nullptr) return;
    keymap_.assign(map, map + static_cast<std::size_t>(count) * per_code_);
    XFree(map);
    spares_.clear();
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
      bool empty = true;
      for (int l = 0; l < per_code_; ++l) empty = empty && sym_at(kc, l) == NoSymbol;
      auto in_use = spare_in_use_.find(static_cast<KeyCode>(kc));
      if (empty || in_use != spare_in_use_.end()) spares_.push_back(static_cast<KeyCode>(kc));
    }
  }

  KeySym sym_at(int keycode, int level) const {
    std::size_t i = static_cast<std::size_t>(keycode - min_keycode_) * per_code_ + level;
    return i < keymap_.size() ? keymap_[i] : NoSymbol;
  }

  static InjectResult failed_or(std::optional<std::string> failure, InjectResult r) {
    if (failure) return tl::unexpected(std::move(*failure));
    return r;
  }

  // The keycode and level that show `sym` in the keymap.
  std::optional<std::pair<KeyCode, int>> in_keymap(unsigned long sym) const {
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
      for (int level = 0; level < 2 && level < per_code_; ++level) {
        if (sym_at(kc, level) == sym) return std::pair{static_cast<KeyCode>(kc), level};
      }
    }
    return std::nullopt;
  }

  InjectResult type_keysym(unsigned long sym) {
    if (auto at = in_keymap(sym)) {
      bool shifted = at->second == 1 && shift_ != 0;
      if (shifted) XTestFakeKeyEvent(d_, shift_, True, CurrentTime);
      tap(at->first);
      if (shifted) XTestFakeKeyEvent(d_, shift_, False, CurrentTime);
      return {};
    }
    auto spare = spare_for(sym);
    if (!spare) return tl::unexpected(*spare.error());
    tap(*spare);
    return {};
  }

  // The keycode the next character outside the keymap would take: the next spare in turn, so a
  // keycode is remapped as late as possible after its last key.
  std::optional<KeyCode> next_spare() const {
    if (spares_.empty()) return std::nullopt;
    return spares_[next_spare_ % spares_.size()];
  }

  // When `sym` could be typed, if that is later than now. Clients look a key up when they get
  // to it, so a keycode remapped right after its last key would type the newer character
  // there: they are given a moment first.
  std::optional<std::chrono::steady_clock::time_point> spare_settles_at(unsigned long sym) const {
    if (in_keymap(sym)) return std::nullopt;
    for (const auto& [kc, shown] : spare_in_use_)
      if (shown == sym) return std::nullopt;
    auto kc = next_spare();
    if (!kc) return std::nullopt;
    auto last = last_tap_.find(*kc);
    if (last == last_tap_.end()) return std::nullopt;
    auto at = last->second + SPARE_SETTLE;
    if (at <= std::chrono::steady_clock::now()) return std::nullopt;
    return at;
  }

  // A spare keycode showing `sym`: one that shows it already, else the next one in turn, once
  // spare_settles_at has passed.
  tl::expected<KeyCode, std::optional<std::string>> spare_for(unsigned long sym) {
    for (const auto& [kc, shown] : spare_in_use_)
      if (shown == sym) return kc;
    auto next = next_spare();
    if (!next) {
      return tl::unexpected(std::optional<std::string>("Can't type U+" + hex(sym) +
                                                       ": the keymap has no free keycode"));
    }
    KeyCode kc = *next;
    ++next_spare_;
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d_, kc, 2, syms, 1);
    spare_in_use_[kc] = sym;
    return kc;
  }

  static std::string hex(unsigned long sym) {
    unsigned long cp =
        sym >= x11map::KEYSYM_UNICODE_OFFSET ? sym - x11map::KEYSYM_UNICODE_OFFSET : sym;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04lX", cp);
    return buf;
  }

  void tap(KeyCode kc) {
    XTestFakeKeyEvent(d_, kc, True, CurrentTime);
    XTestFakeKeyEvent(d_, kc, False, CurrentTime);
    if (spare_in_use_.count(kc) != 0) last_tap_[kc] = std::chrono::steady_clock::now();
  }

  std::unique_ptr<x11::Connection> conn_;
  Display* d_;
  x11map::MotionAccumulator motion_;
  x11map::WheelAccumulator wheel_;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  int per_code_ = 0;
  std::vector<KeySym> keymap_;
  bool keymap_stale_ = false;
  KeyCode shift_ = 0;
  std::vector<KeyCode> spares_;
  std::map<KeyCode, unsigned long> spare_in_use_;
  std::map<KeyCode, std::chrono::steady_clock::time_point> last_tap_;
  std::size_t next_spare_ = 0;
};

}  // namespace

tl::expected<InjectorPtr, std::string> open_xtest_injector(const char* display) {
  auto conn = x11::Connection::open(display);
  if (!conn) return tl::unexpected(conn.error());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*conn)->display(), &event_base, &error_base, &major, &minor)) {
    return tl::unexpected(std::string("The X server has no XTEST extension"));
  }
  // XTest input must not wait for another client's grab to end.
  XTestGrabControl((*conn)->display(), True);
  return std::make_unique<XTestInjector>(std::move(*conn));
}

}  // namespace vendaro::input
