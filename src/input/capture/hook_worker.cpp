#include "input/capture/hook_worker.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/quick_wake.h"
#include "input/capture/hook_record.h"

namespace vendaro::input::capture {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a record may wait for its verdict before the grab is given up.
constexpr auto VERDICT_TIMEOUT = 250ms;
constexpr auto GRAB_RETRY = 100ms;
constexpr std::uint16_t BUTTON_LEFT = 272, BUTTON_RIGHT = 273, BUTTON_MIDDLE = 274,
                        BUTTON_SIDE = 275, BUTTON_EXTRA = 276;
constexpr float NOTCH = 120.0f;
// Shift, Lock, Control and Mod1 to Mod5.
constexpr unsigned ALL_MODIFIERS = 0xFF;

auto& log() {
  static auto l = core::logger("vendaro_lib::input::capture::x11");
  return l;
}

int on_x_error(Display* dpy, XErrorEvent* e) {
  char text[128] = {};
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  log()->debug("[INPUT] X error in the hook worker: {} (request {})", text, e->request_code);
  return 0;
}

int on_x_io_error(Display*) {
  log()->error("[INPUT] The hook worker lost its X display");
  std::fflush(stderr);
  _exit(1);
}

bool write_all_blocking(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct Axis {
  bool absolute = false;
  double min = 0, max = 0;
  bool have_last = false;
  double last = 0;
};

struct Device {
  bool xtest = false;
  std::array<Axis, 2> axes;
};

class Worker {
 public:
  explicit Worker(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
    screen_w_ = DisplayWidth(dpy, DefaultScreen(dpy));
    screen_h_ = DisplayHeight(dpy, DefaultScreen(dpy));
    make_blank_cursor();
    make_grab_window();
    read_modifier_map();
    redeliveries_.reserve(256);
  }

  bool select_events(int opcode) {
    xi_opcode_ = opcode;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
    unsigned char hier[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hier, XI_HierarchyChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof bits, bits},
                            {XIAllDevices, sizeof hier, hier}};
    if (XISelectEvents(dpy_, root_, masks, 2) != Success) return false;
    read_devices();
    XFlush(dpy_);
    return true;
  }

  // How long verdicts took, for the debug log at the end.
  ~Worker() {
    if (answered_ == 0) return;
    log()->debug("[INPUT] {} records answered in {:.3f} ms on average, {:.3f} ms at most",
                 answered_, answer_us_total_ / static_cast<double>(answered_) / 1000.0,
                 answer_us_max_ / 1000.0);
  }

  int run() {
    std::vector<std::uint8_t> in;
    in.reserve(4096);
    for (;;) {
      // Round trips made on the way read events into Xlib's queue, where poll does not see them,
      // and so does XFlush, which reads what has arrived after it writes. XPending flushes and
      // then looks, so the last call before poll is that one: after a redelivery, which writes
      // and makes round trips, it looks again.
      do {
        while (XPending(dpy_) > 0) {
          XEvent ev;
          XNextEvent(dpy_, &ev);
          handle_x_event(ev);
        }
      } while (redeliver_queued());

      auto now = Clock::now();
      int timeout = 1000;
      auto until = [&](Clock::time_point t) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
        timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(ms, 0)));
      };
      if (want_grab_ && !grabbed_ && !stalled_) until(next_grab_try_);
      if (!stalled_ && !outstanding_.empty()) until(outstanding_.front().second + VERDICT_TIMEOUT);

      pollfd fds[3] = {{ConnectionNumber(dpy_), POLLIN, 0},
                       {STDIN_FILENO, POLLIN, 0},
                       {STDOUT_FILENO, static_cast<short>(pending_.empty() ? 0 : POLLOUT), 0}};
      int r = ::poll(fds, 3, timeout);
      if (r < 0 && errno != EINTR) return 1;

      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        std::uint8_t buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
        if (n > 0) {
          in.insert(in.end(), buf, buf + n);
          std::size_t used = 0;
          while (in.size() - used >= HOOK_VERDICT_SIZE) {
            auto frame = decode_frame(std::span<const std::uint8_t, HOOK_VERDICT_SIZE>(
                in.data() + used, HOOK_VERDICT_SIZE));
            used += HOOK_VERDICT_SIZE;
            if (frame) handle_frame(*frame);
          }
          in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        }
      }
      if (fds[2].revents & POLLOUT) flush_pending();

      now = Clock::now();
      if (!stalled_ && !outstanding_.empty() &&
          now - outstanding_.front().second >= VERDICT_TIMEOUT) {
        stall();
      }
      if (want_grab_ && !grabbed_ && !stalled_ && now >= next_grab_try_) try_grab();
    }
  }

 private:
  // ---- events from X ----

  void handle_x_event(XEvent& ev) {
    if (ev.type == KeyPress || ev.type == KeyRelease) {
      handle_core_key(ev.xkey);
      return;
    }
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      if (ev.xmapping.request == MappingModifier || ev.xmapping.request == MappingKeyboard) {
        read_modifier_map();
        regrab_hotkeys();
      }
      return;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(dpy_, &ev.xcookie)) return;
    switch (ev.xcookie.evtype) {
      case XI_HierarchyChanged:
        read_devices();
        break;
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
      case XI_RawMotion:
        handle_raw(ev.xcookie.evtype, static_cast<XIRawEvent*>(ev.xcookie.data));
        break;
      default:
        break;
    }
    XFreeEventData(dpy_, &ev.xcookie);
  }

  // Core key events reach this client only through its grabs, in place of the window that would
  // have had them. Each is paired with the raw event it came with, or, when there was none (a grab
  // on the root, as a hotkey's passive grab is, gets no raw events; auto-repeat makes none),
  // recorded on its own. The verdict of its record then says whether it is handed on to that
  // window. A hotkey's passive grab ends on the release of its key by itself, so keys typed after
  // that go to the window as usual.
  void handle_core_key(const XKeyEvent& key) {
    if (key.send_event) return;
    note_keyboard();
    bool pressed = key.type == KeyPress;
    std::uint32_t seq = 0;
    TraceVerdict verdict = TraceVerdict::Waiting;
    if (RawKey* r = find_twin(key.keycode, pressed, key.time)) {
      r->paired = true;
      seq = r->seq;
      verdict = r->verdict;
    } else if (key.keycode >= 8) {
      seq = emit_event(Key{static_cast<std::uint16_t>(key.keycode - 8), pressed}, false);
    }
    if (seq == 0 || stalled_) verdict = TraceVerdict::Pass;
    switch (verdict) {
      case TraceVerdict::Pass:
        queue_redelivery(key);
        break;
      case TraceVerdict::Swallow:
        break;
      case TraceVerdict::Waiting:
        held_.push_back({seq, key});
        break;
    }
  }

  void handle_raw(int type, XIRawEvent* re) {
    auto dev = devices_.find(re->sourceid);
    bool xtest = dev != devices_.end() && dev->second.xtest;
    switch (type) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        note_keyboard();
        if (re->detail >= 8 && re->detail < 8 + 0x10000) {
          bool pressed = type == XI_RawKeyPress;
          auto seq = emit_event(Key{static_cast<std::uint16_t>(re->detail - 8), pressed}, xtest);
          remember_raw(seq, static_cast<unsigned>(re->detail), pressed, re->time);
        }
        break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        handle_button(re->detail, type == XI_RawButtonPress, xtest);
        break;
      case XI_RawMotion:
        handle_motion(re, dev == devices_.end() ? nullptr : &dev->second, xtest);
        break;
    }
  }

  void handle_button(int button, bool pressed, bool xtest) {
    std::uint16_t code = 0;
    switch (button) {
      case 1:
        code = BUTTON_LEFT;
        break;
      case 2:
        code = BUTTON_MIDDLE;
        break;
      case 3:
        code = BUTTON_RIGHT;
        break;
      case 8:
        code = BUTTON_SIDE;
        break;
      case 9:
        code = BUTTON_EXTRA;
        break;
      case 4:
      case 5:
      case 6:
      case 7: {
        if (!pressed) return;
        static constexpr std::array<std::pair<float, float>, 4> wheel = {
            {{0, NOTCH}, {0, -NOTCH}, {-NOTCH, 0}, {NOTCH, 0}}};
        auto [dx, dy] = wheel[static_cast<std::size_t>(button - 4)];
        emit_event(Scroll{dx, dy}, xtest);
        return;
      }
      default:
        return;
    }
    emit_event(MouseButton{code, pressed}, xtest);
  }

  void handle_motion(XIRawEvent* re, Device* dev, bool xtest) {
    // The processed values are what the pointer moves by; scroll valuators (2 and up) are not
    // read, as the wheel also arrives as buttons 4 to 7.
    double value[2] = {0, 0};
    bool has[2] = {false, false};
    const double* v = re->valuators.values;
    for (int i = 0; i < re->valuators.mask_len * 8; ++i) {
      if (!XIMaskIsSet(re->valuators.mask, i)) continue;
      if (i < 2) {
        value[i] = *v;
        has[i] = true;
      }
      ++v;
    }
    if (!has[0] && !has[1]) return;
    double delta[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      if (!has[i]) continue;
      Axis* axis = dev ? &dev->axes[static_cast<std::size_t>(i)] : nullptr;
      if (axis && axis->absolute) {
        double span = axis->max - axis->min;
        double screen = i == 0 ? screen_w_ : screen_h_;
        double scale = span > 0 ? screen / span : 1.0;
        if (axis->have_last) delta[i] = (value[i] - axis->last) * scale;
        axis->last = value[i];
        axis->have_last = true;
      } else {
        delta[i] = value[i];
      }
    }
    if (grabbed_ && xtest) {
      // An XTest device sends moves and places alike and its raw events do not tell which, so
      // its distance is read from where the pointer went.
      Window r, c;
      int x, y, wx, wy;
      unsigned mask;
      if (!XQueryPointer(dpy_, root_, &r, &c, &x, &y, &wx, &wy, &mask)) return;
      if (x == warp_x_ && y == warp_y_) return;
      delta[0] = x - warp_x_;
      delta[1] = y - warp_y_;
    }
    // The hidden pointer stays in the middle of the screen while grabbed.
    if (grabbed_) XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, warp_x_, warp_y_);
    emit_event(PointerMotion{static_cast<float>(delta[0]), static_cast<float>(delta[1])}, xtest);
  }

  // The first key event shows that the keyboard reaches the worker at all.
  void note_keyboard() {
    if (keyboard_seen_) return;
    keyboard_seen_ = true;
    log()->info("[INPUT] Keyboard hook is receiving keys");
  }

  // ---- records to the main process ----

  // Codes of keys and buttons whose press went out, so their release is never lost: while no
  // answer comes, only those releases are still sent and everything else acts here alone.
  static std::size_t down_index(const CaptureEvent& e, bool* pressed) {
    if (auto* k = std::get_if<Key>(&e)) {
      *pressed = k->pressed;
      return k->code;
    }
    if (auto* b = std::get_if<MouseButton>(&e)) {
      *pressed = b->pressed;
      return b->code;
    }
    return SIZE_MAX;
  }

  // Answers the record's sequence number, or 0 when no record went out.
  std::uint32_t emit_event(const CaptureEvent& event, bool xtest) {
    bool pressed = false;
    std::size_t idx = down_index(event, &pressed);
    bool tracked = idx < down_.size();
    bool release = tracked && !pressed && down_.test(idx);
    if (stalled_ && !release) return 0;
    seq_ = next_event_seq(seq_);
    auto bytes = encode_record(event_record(event, seq_, xtest));
    if (!send(bytes, release)) return 0;
    outstanding_.emplace_back(seq_, Clock::now());
    if (tracked) down_.set(idx, pressed);
    return seq_;
  }

  // ---- key events our grabs took ----

  enum class TraceVerdict : std::uint8_t { Waiting, Pass, Swallow };
  // A raw key event lately recorded; its core twin, when a grab of ours gets one, comes right after
  // it.
  struct RawKey {
    std::uint32_t seq = 0;  // 0: no record went out
    unsigned keycode = 0;
    bool pressed = false;
    Time time = 0;
    bool paired = false;
    TraceVerdict verdict = TraceVerdict::Waiting;
  };
  // A core event a grab of ours took, kept until the verdict of its record.
  struct HeldKey {
    std::uint32_t seq = 0;
    XKeyEvent event{};
  };

  void remember_raw(std::uint32_t seq, unsigned keycode, bool pressed, Time time) {
    recent_raw_[next_raw_] = {seq, keycode, pressed, time, false, TraceVerdict::Waiting};
    next_raw_ = (next_raw_ + 1) % recent_raw_.size();
  }

  // The raw event that a core event came with: the same key, direction and server time.
  RawKey* find_twin(unsigned keycode, bool pressed, Time time) {
    for (std::size_t i = 1; i <= recent_raw_.size(); ++i) {
      RawKey& r = recent_raw_[(next_raw_ + recent_raw_.size() - i) % recent_raw_.size()];
      if (r.keycode == keycode && r.keycode != 0 && !r.paired && r.pressed == pressed &&
          r.time == time) {
        return &r;
      }
    }
    return nullptr;
  }

  static bool answered_by(std::uint32_t seq, std::uint32_t answered) {
    return ((answered - seq) & EVENT_SEQ_MAX) < EVENT_SEQ_MAX / 2;
  }

  // Records are answered in order, so a key still waiting ahead of an answered one had its verdict
  // come too late: it passes.
  void trace_verdict(const Verdict& v) {
    for (auto& r : recent_raw_) {
      if (r.seq == v.seq && r.seq != 0) {
        r.verdict = v.swallow ? TraceVerdict::Swallow : TraceVerdict::Pass;
      }
    }
    while (!held_.empty() && answered_by(held_.front().seq, v.seq)) {
      if (held_.front().seq != v.seq || !v.swallow) queue_redelivery(held_.front().event);
      held_.pop_front();
    }
  }

  void pass_all_held() {
    for (auto& h : held_) queue_redelivery(h.event);
    held_.clear();
    for (auto& r : recent_raw_) {
      if (r.verdict == TraceVerdict::Waiting) r.verdict = TraceVerdict::Pass;
    }
  }

  void queue_redelivery(const XKeyEvent& ev) { redeliveries_.push_back(ev); }

  // Hands the key events that a grab of ours took to the window the server would have given them
  // to: the focus window, or the window under the pointer when that is inside it, then up to the
  // first window that asks for such events. The copies are marked as sent by a client. The window
  // is looked up once for all that waited together, as a flood of them must not cost round trips
  // each. Answers whether there were any.
  bool redeliver_queued() {
    if (redeliveries_.empty()) return false;
    std::optional<Window> press_to, release_to;
    Placed placed;
    for (XKeyEvent& ev : redeliveries_) {
      auto& to = ev.type == KeyPress ? press_to : release_to;
      if (!to) to = key_destination(ev.type == KeyPress ? KeyPressMask : KeyReleaseMask);
      if (*to != None) send_key_to(*to, ev, placed);
    }
    redeliveries_.clear();
    return true;
  }

  Window key_destination(long mask) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus == None) return None;
    if (focus == PointerRoot) focus = root_;

    std::vector<Window> path = {root_};  // root down to the deepest window under the pointer
    for (;;) {
      Window r, child = None;
      int rx, ry, wx, wy;
      unsigned m;
      if (!XQueryPointer(dpy_, path.back(), &r, &child, &rx, &ry, &wx, &wy, &m)) break;
      if (child == None) break;
      path.push_back(child);
    }
    bool under_focus = std::find(path.begin(), path.end(), focus) != path.end();
    Window dest = under_focus ? path.back() : focus;
    for (;;) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(dpy_, dest, &attrs)) return None;
      if (attrs.all_event_masks & mask) return dest;
      if ((attrs.do_not_propagate_mask & mask) || dest == focus || dest == root_) return None;
      Window r, parent = None, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, dest, &r, &parent, &children, &n)) return None;
      if (children) XFree(children);
      if (parent == None) return None;
      dest = parent;
    }
  }

  // Where the last event's pointer position fell in its window.
  struct Placed {
    Window dest = None;
    int x_root = 0, y_root = 0;
    int x = 0, y = 0;
    Window child = None;
  };

  void send_key_to(Window dest, XKeyEvent ev, Placed& placed) {
    long mask = ev.type == KeyPress ? KeyPressMask : KeyReleaseMask;
    if (placed.dest != dest || placed.x_root != ev.x_root || placed.y_root != ev.y_root) {
      placed = {dest, ev.x_root, ev.y_root, 0, 0, None};
      if (!XTranslateCoordinates(dpy_, root_, dest, ev.x_root, ev.y_root, &placed.x, &placed.y,
                                 &placed.child)) {
        placed.child = None;
      }
    }
    ev.x = placed.x;
    ev.y = placed.y;
    ev.window = dest;
    ev.subwindow = placed.child;
    ev.root = root_;
    ev.same_screen = True;
    XSendEvent(dpy_, dest, False, mask, reinterpret_cast<XEvent*>(&ev));
  }

  // Writes one record without blocking; a full pipe counts as no answer. `must` keeps the
  // record for later instead of dropping it. Answers whether it went out or was kept.
  bool send(const RecordBytes& bytes, bool must) {
    if (pending_.empty()) {
      ssize_t w;
      do {
        w = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      } while (w < 0 && errno == EINTR);
      if (w == static_cast<ssize_t>(bytes.size())) return true;
      if (w < 0 && errno != EAGAIN) _exit(0);  // the main process is gone
      stall();
    }
    if (!must) return false;
    pending_.push_back(bytes);
    return true;
  }

  void flush_pending() {
    while (!pending_.empty()) {
      ssize_t w = ::write(STDOUT_FILENO, pending_.front().data(), HOOK_RECORD_SIZE);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) _exit(0);
      if (w != static_cast<ssize_t>(HOOK_RECORD_SIZE)) return;
      pending_.pop_front();
    }
  }

  void send_grab_result(bool ok, int status) {
    send(encode_record(
             {RecordTag::GrabResult, false, 0, ok ? 1u : 0u, static_cast<std::uint32_t>(status)}),
         true);
  }

  // ---- frames from the main process ----

  void handle_frame(const ParentFrame& frame) {
    if (auto* v = std::get_if<Verdict>(&frame)) {
      trace_verdict(*v);
      while (!outstanding_.empty()) {
        auto [seq, sent] = outstanding_.front();
        outstanding_.pop_front();
        if (seq == v->seq) {
          auto us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
          answered_ += 1;
          answer_us_total_ += us;
          answer_us_max_ = std::max(answer_us_max_, us);
          break;
        }
      }
      if (stalled_ && outstanding_.empty()) {
        stalled_ = false;
        log()->info("[INPUT] Answers are back; input goes through the controller again");
        if (want_grab_) try_grab();
      }
    } else if (auto* c = std::get_if<Control>(&frame)) {
      switch (c->op) {
        case ControlOp::Grab:
          if (!want_grab_) {
            want_grab_ = true;
            grab_failure_sent_ = false;
            if (!stalled_) try_grab();
          }
          break;
        case ControlOp::Release:
          want_grab_ = false;
          ungrab();
          break;
        case ControlOp::ClearHotkeys:
          chords_.clear();
          building_.clear();
          regrab_hotkeys();
          break;
      }
    } else if (auto* h = std::get_if<HotkeyKey>(&frame)) {
      building_.push_back(h->code);
      if (h->last) {
        chords_.push_back(std::move(building_));
        building_.clear();
        regrab_hotkeys();
      }
    }
  }

  // ---- grabbing ----

  void try_grab() {
    // The grab sits on a window of our own: a client whose grab is on the root is sent no raw
    // events, as the server takes them to have gone through the grab. Owner events stay off, or
    // the server hands over each raw event a second time.
    int k = XGrabKeyboard(dpy_, grab_window_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    int p = -1;
    if (k == GrabSuccess) {
      p = XGrabPointer(dpy_, grab_window_, False,
                       ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                       GrabModeAsync, None, blank_, CurrentTime);
      if (p != GrabSuccess) XUngrabKeyboard(dpy_, CurrentTime);
    }
    XFlush(dpy_);
    if (k == GrabSuccess && p == GrabSuccess) {
      grabbed_ = true;
      Window r, c;
      int wx, wy;
      unsigned mask;
      if (!XQueryPointer(dpy_, root_, &r, &c, &home_x_, &home_y_, &wx, &wy, &mask)) {
        home_x_ = screen_w_ / 2;
        home_y_ = screen_h_ / 2;
      }
      warp_x_ = screen_w_ / 2;
      warp_y_ = screen_h_ / 2;
      XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, warp_x_, warp_y_);
      send_grab_result(true, 0);
      grab_failure_sent_ = false;
      return;
    }
    next_grab_try_ = Clock::now() + GRAB_RETRY;
    if (!grab_failure_sent_) {
      grab_failure_sent_ = true;
      send_grab_result(false, k != GrabSuccess ? k : p);
    }
  }

  void ungrab() {
    if (!grabbed_) return;
    XUngrabPointer(dpy_, CurrentTime);
    XUngrabKeyboard(dpy_, CurrentTime);
    // The pointer comes back where it was when control went away.
    XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, home_x_, home_y_);
    XFlush(dpy_);
    grabbed_ = false;
  }

  // A mapped input-only window outside the screen: viewable, so it can hold grabs, and never
  // under the pointer.
  void make_grab_window() {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    grab_window_ = XCreateWindow(dpy_, root_, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                 CWOverrideRedirect, &attrs);
    XMapWindow(dpy_, grab_window_);
  }

  void stall() {
    if (stalled_) return;
    stalled_ = true;
    if (grabbed_ || want_grab_) {
      log()->warn("[INPUT] No answer from Vendaro in time; passing input through");
    }
    ungrab();
    pass_all_held();
  }

  void make_blank_cursor() {
    static char empty[8] = {};
    Pixmap pm = XCreateBitmapFromData(dpy_, root_, empty, 8, 8);
    XColor black{};
    blank_ = XCreatePixmapCursor(dpy_, pm, pm, &black, &black, 0, 0);
    XFreePixmap(dpy_, pm);
  }

  // ---- hotkeys while control is here ----

  void read_modifier_map() {
    mod_of_key_.fill(0);
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (!map) return;
    for (int m = 0; m < 8; ++m) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        KeyCode kc = map->modifiermap[m * map->max_keypermod + i];
        if (kc == 0) continue;
        mod_of_key_[kc] |= static_cast<unsigned>(1 << m);
      }
    }
    XFreeModifiermap(map);
  }

  // The completing key of each chord is grabbed with the chord's other keys as modifiers, so it
  // never reaches the focused window unless its verdict lets it pass. A chord whose other keys are
  // not all modifiers cannot be grabbed this way and is left alone.
  void regrab_hotkeys() {
    for (auto [kc, mods] : grabbed_keys_) XUngrabKey(dpy_, kc, mods, root_);
    grabbed_keys_.clear();
    for (const auto& chord : chords_) {
      if (chord.empty() || chord.back() + 8 > 255) continue;
      int last = chord.back() + 8;
      unsigned mods = 0;
      bool ok = true;
      for (std::size_t i = 0; i + 1 < chord.size(); ++i) {
        int kc = chord[i] + 8;
        if (kc > 255 || mod_of_key_[static_cast<std::size_t>(kc)] == 0) {
          ok = false;
          break;
        }
        mods |= mod_of_key_[static_cast<std::size_t>(kc)];
      }
      if (!ok) {
        log()->debug(
            "[INPUT] Hotkey {} has keys that are not modifiers; its last key is not held back",
            chord.back());
        continue;
      }
      // Further modifiers held do not stop a chord firing, Caps Lock and Num Lock among them, so
      // every combination of the others is grabbed too; the verdict still decides.
      unsigned others = static_cast<unsigned>(ALL_MODIFIERS) & ~mods;
      for (unsigned extra = others;; extra = (extra - 1) & others) {
        unsigned m = mods | extra;
        if (std::find(grabbed_keys_.begin(), grabbed_keys_.end(), std::pair{last, m}) ==
            grabbed_keys_.end()) {
          XGrabKey(dpy_, last, m, root_, False, GrabModeAsync, GrabModeAsync);
          grabbed_keys_.emplace_back(last, m);
        }
        if (extra == 0) break;
      }
    }
    XFlush(dpy_);
  }

  // ---- devices ----

  void read_devices() {
    devices_.clear();
    Atom xtest_prop = XInternAtom(dpy_, "XTEST Device", True);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      const XIDeviceInfo& d = info[i];
      if (d.use == XIMasterPointer || d.use == XIMasterKeyboard) continue;
      Device dev;
      dev.xtest = d.name && std::strstr(d.name, "XTEST") != nullptr;
      if (!dev.xtest && xtest_prop != None) dev.xtest = has_property(d.deviceid, xtest_prop);
      for (int c = 0; c < d.num_classes; ++c) {
        if (d.classes[c]->type != XIValuatorClass) continue;
        auto* v = reinterpret_cast<XIValuatorClassInfo*>(d.classes[c]);
        if (v->number < 0 || v->number > 1) continue;
        Axis& a = dev.axes[static_cast<std::size_t>(v->number)];
        a.absolute = v->mode == XIModeAbsolute;
        a.min = v->min;
        a.max = v->max;
      }
      devices_[d.deviceid] = dev;
    }
    if (info) XIFreeDeviceInfo(info);
  }

  bool has_property(int device, Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int r = XIGetProperty(dpy_, device, prop, 0, 1, False, AnyPropertyType, &type, &format, &items,
                          &after, &data);
    if (data) XFree(data);
    return r == Success && type != None;
  }

  Display* dpy_;
  Window root_;
  int xi_opcode_ = 0;
  int screen_w_ = 0, screen_h_ = 0;
  std::unordered_map<int, Device> devices_;

  bool keyboard_seen_ = false;
  std::uint32_t seq_ = 0;
  std::uint64_t answered_ = 0;
  double answer_us_total_ = 0, answer_us_max_ = 0;
  std::deque<std::pair<std::uint32_t, Clock::time_point>> outstanding_;
  std::deque<RecordBytes> pending_;
  std::bitset<1024> down_;
  bool stalled_ = false;
  std::array<RawKey, 64> recent_raw_{};
  std::size_t next_raw_ = 0;
  std::deque<HeldKey> held_;
  std::vector<XKeyEvent> redeliveries_;

  bool want_grab_ = false, grabbed_ = false, grab_failure_sent_ = false;
  Clock::time_point next_grab_try_{};
  Cursor blank_ = None;
  Window grab_window_ = None;
  int warp_x_ = 0, warp_y_ = 0, home_x_ = 0, home_y_ = 0;

  std::array<unsigned, 256> mod_of_key_{};
  std::vector<std::vector<std::uint16_t>> chords_;
  std::vector<std::uint16_t> building_;
  std::vector<std::pair<int, unsigned>> grabbed_keys_;
};

bool write_record(const HookRecord& r) {
  auto bytes = encode_record(r);
  return write_all_blocking(STDOUT_FILENO, bytes.data(), bytes.size());
}

int fail(StartFailure why) {
  write_record({RecordTag::StartFailed, false, 0, static_cast<std::uint32_t>(why), 0});
  return 1;
}

}  // namespace

int run_x11_hook_worker() {
  // The worker must not outlive the thread that started it; a parent that died before this
  // line is seen through standard input closing.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  core::ask_for_quick_wakes();  // it sleeps until an event, which then waits for it

  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && std::string_view(session) == "wayland") return fail(StartFailure::Wayland);
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_x_io_error);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return fail(StartFailure::NoDisplay);
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    XCloseDisplay(dpy);
    return fail(StartFailure::NoXInput);
  }
  int code;
  {
    Worker worker(dpy);
    if (!worker.select_events(opcode)) {
      XCloseDisplay(dpy);
      return fail(StartFailure::NoXInput);
    }
    if (!write_record({RecordTag::Started, false, 0, 0, 0})) {
      XCloseDisplay(dpy);
      return 1;
    }
    fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    code = worker.run();
  }
  XCloseDisplay(dpy);
  return code;
}

}  // namespace vendaro::input::capture
