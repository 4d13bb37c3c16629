#include "helpers/x11_clipboard_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "input/clipboard/image.h"

namespace vendaro::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t SMALL_CHUNK = 65536;

int ignore_errors(Display*, XErrorEvent*) {
  return 0;
}

bool wait_readable(Display* d, int ms) {
  if (XPending(d) > 0) return true;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

Window make_window(Display* d) {
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  return XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                       CopyFromParent, CWEventMask, &a);
}

Time server_time(Display* d, Window w) {
  Atom a = XInternAtom(d, "TEST_TIME", False);
  XChangeProperty(d, w, a, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(d);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == PropertyNotify && e.xproperty.atom == a) return e.xproperty.time;
  }
}

// The answer to a request, refusing it until a property is filled in.
XEvent refusal_of(const XSelectionRequestEvent& r) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  reply.xselection.property = None;
  return reply;
}

}  // namespace

void SelectionClient::start(const std::string& display, const char* selection) {
  XSetErrorHandler(ignore_errors);
  thread_ = std::thread([this, display, selection] {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
      ready_ = true;
      return;
    }
    Window w = make_window(d);
    Atom atom = XInternAtom(d, selection, False);
    XSetSelectionOwner(d, atom, w, server_time(d, w));
    owns_ = XGetSelectionOwner(d, atom) == w;
    ready_ = true;
    if (serve(d, w)) XCloseDisplay(d);
  });
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!ready_.load() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void SelectionClient::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

X11ClipboardOwner::X11ClipboardOwner(const std::string& display, std::vector<Target> targets,
                                     Mode mode)
    : targets_(std::move(targets)), mode_(mode) {
  start(display, "CLIPBOARD");
}

X11ClipboardOwner::~X11ClipboardOwner() {
  finish();
}

bool X11ClipboardOwner::serve(Display* d, unsigned long w) {
  Atom targets_atom = XInternAtom(d, "TARGETS", False);
  Atom incr = XInternAtom(d, "INCR", False);
  const std::size_t max_direct = static_cast<std::size_t>(XMaxRequestSize(d)) * 4 - 4096;

  struct Sending {
    const std::vector<std::uint8_t>* data;
    Atom type;
    std::size_t offset = 0;
    bool done = false;
  };
  std::map<std::pair<Window, Atom>, Sending> sending;

  while (!stop_.load()) {
    if (!wait_readable(d, 20)) continue;
    while (XPending(d) > 0 && !stop_.load()) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == SelectionRequest) {
        ++requests_;
        if (mode_ == Mode::stall) continue;
        const auto& r = e.xselectionrequest;
        XEvent reply = refusal_of(r);
        Atom prop = r.property != None ? r.property : r.target;
        if (r.target == targets_atom) {
          std::vector<Atom> list{targets_atom};
          for (auto& tg : targets_) list.push_back(XInternAtom(d, tg.name.c_str(), False));
          XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()),
                          static_cast<int>(list.size()));
          reply.xselection.property = prop;
        } else {
          for (auto& tg : targets_) {
            if (XInternAtom(d, tg.name.c_str(), False) != r.target) continue;
            bool by_incr = mode_ != Mode::normal || tg.data.size() > max_direct;
            if (by_incr) {
              XSelectInput(d, r.requestor, PropertyChangeMask);
              long n = static_cast<long>(tg.data.size());
              XChangeProperty(d, r.requestor, prop, incr, 32, PropModeReplace,
                              reinterpret_cast<unsigned char*>(&n), 1);
              sending[{r.requestor, prop}] = Sending{&tg.data, r.target};
            } else {
              XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace, tg.data.data(),
                              static_cast<int>(tg.data.size()));
            }
            reply.xselection.property = prop;
            break;
          }
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete &&
                 e.xproperty.window != w) {
        auto it = sending.find({e.xproperty.window, e.xproperty.atom});
        if (it == sending.end() || mode_ == Mode::stall_mid_incr) continue;
        Sending& s = it->second;
        if (s.done) {
          sending.erase(it);
          continue;
        }
        std::size_t chunk = mode_ == Mode::normal ? max_direct : SMALL_CHUNK;
        std::size_t n = std::min(chunk, s.data->size() - s.offset);
        XChangeProperty(d, it->first.first, it->first.second, s.type, 8, PropModeReplace,
                        s.data->data() + s.offset, static_cast<int>(n));
        s.offset += n;
        s.done = n == 0;
        XFlush(d);
        if (mode_ == Mode::vanish_mid_incr) {
          XCloseDisplay(d);
          vanished_ = true;
          return false;
        }
      }
    }
  }
  return true;
}

X11ClipboardManager::X11ClipboardManager(const std::string& display) : display_(display) {
  start(display, "CLIPBOARD_MANAGER");
}

X11ClipboardManager::~X11ClipboardManager() {
  finish();
}

std::optional<std::vector<std::uint8_t>> X11ClipboardManager::saved() {
  std::lock_guard l(mutex_);
  return saved_;
}

bool X11ClipboardManager::serve(Display* d, unsigned long) {
  const std::string& display = display_;
  Atom save_targets = XInternAtom(d, "SAVE_TARGETS", False);
  while (!stop_.load()) {
    if (!wait_readable(d, 20)) continue;
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != SelectionRequest) continue;
    const auto r = e.xselectionrequest;
    XEvent reply = refusal_of(r);
    if (r.target == save_targets) {
      auto targets = clipboard_targets(display);
      bool image = std::find(targets.begin(), targets.end(), "image/png") != targets.end();
      auto data = request_clipboard(display, image ? "image/png" : "UTF8_STRING");
      {
        std::lock_guard l(mutex_);
        saved_ = std::move(data);
      }
      reply.xselection.property = r.property;
    }
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> request_clipboard(const std::string& display,
                                                           const std::string& target,
                                                           RequestorEnd end,
                                                           std::chrono::milliseconds timeout) {
  XSetErrorHandler(ignore_errors);
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  Window w = make_window(d);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom prop = XInternAtom(d, "TEST_DATA", False);
  Atom incr = XInternAtom(d, "INCR", False);
  XConvertSelection(d, clipboard, XInternAtom(d, target.c_str(), False), prop, w, CurrentTime);
  XFlush(d);
  auto deadline = Clock::now() + timeout;
  std::optional<std::vector<std::uint8_t>> out;
  auto take = [&](std::vector<std::uint8_t>& into, Atom* type) {
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, prop, 0, 0x7fffffff, True, AnyPropertyType, &actual, &format, &items,
                       &after, &data);
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data != nullptr) into.insert(into.end(), data, data + items * unit);
    if (data != nullptr) XFree(data);
    *type = actual;
  };
  bool incr_mode = false;
  std::vector<std::uint8_t> bytes;
  while (Clock::now() < deadline) {
    if (!wait_readable(d, 20)) continue;
    XEvent e;
    XNextEvent(d, &e);
    if (!incr_mode && e.type == SelectionNotify) {
      if (e.xselection.property == None) break;
      Atom type;
      take(bytes, &type);
      if (type != incr) {
        out = std::move(bytes);
        break;
      }
      bytes.clear();
      incr_mode = true;
    } else if (incr_mode && e.type == PropertyNotify && e.xproperty.atom == prop &&
               e.xproperty.state == PropertyNewValue) {
      std::vector<std::uint8_t> piece;
      Atom type;
      take(piece, &type);
      if (piece.empty()) {
        out = std::move(bytes);
        break;
      }
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      if (end == RequestorEnd::vanish_after_first_chunk) break;
      if (end == RequestorEnd::stall_after_first_chunk) {
        // The owner's next chunk stays unread, so it never hears that we want more.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        break;
      }
    }
  }
  XCloseDisplay(d);
  return out;
}

std::vector<std::string> clipboard_targets(const std::string& display) {
  std::vector<std::string> names;
  auto raw = request_clipboard(display, "TARGETS");
  if (!raw) return names;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return names;
  for (std::size_t i = 0; i + sizeof(long) <= raw->size(); i += sizeof(long)) {
    long atom;
    std::memcpy(&atom, raw->data() + i, sizeof atom);
    if (char* n = XGetAtomName(d, static_cast<Atom>(atom))) {
      names.emplace_back(n);
      XFree(n);
    }
  }
  XCloseDisplay(d);
  return names;
}

std::vector<std::uint8_t> random_png(std::size_t at_least, unsigned seed) {
  // Noise does not compress: about 4 bytes a pixel.
  auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(at_least) / 4.0)) + 8;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(side) * side * 4);
  std::mt19937 rng(seed);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return *input::clipboard::encode_png(side, side, px);
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace vendaro::testing
