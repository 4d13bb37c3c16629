#include "input/clipboard/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/utf8.h"
#include "input/clipboard/image.h"
#include "input/x11/connection.h"

namespace vendaro::input::clipboard {

namespace {

using namespace std::chrono_literals;

constexpr auto NOTIFY_WAIT = 1000ms;
constexpr auto CHUNK_WAIT = 1000ms;
constexpr auto READ_WAIT = 5000ms;
constexpr auto HAND_OVER_WAIT = 1000ms;
constexpr std::size_t LIST_LIMIT = 65536;

auto& desktop_log() {
  static auto l = core::logger("vendaro_lib::input::clipboard::desktop");
  return l;
}

tl::unexpected<std::string> err(std::string text) {
  return tl::unexpected(std::move(text));
}

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xc0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

std::vector<std::uint8_t> utf8_to_latin1(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    auto s = core::decode_utf8(text, at);
    if (!s) {
      out.push_back('?');
      at += s.error().length;
      continue;
    }
    out.push_back(s->code_point <= 0xff ? static_cast<std::uint8_t>(s->code_point) : '?');
    at += s->length;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

std::vector<std::string> local_files_of_uri_list(std::string_view list) {
  std::vector<std::string> files;
  bool first = true;
  while (!list.empty()) {
    auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    bool was_first = std::exchange(first, false);
    if (line.empty() || line.front() == '#') continue;
    if (was_first && (line == "copy" || line == "cut")) continue;
    constexpr std::string_view scheme = "file://";
    if (line.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = line.substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost" && host != host_name()) continue;
    files.push_back(percent_decode(rest.substr(slash)));
  }
  return files;
}

struct X11Clipboard::Atoms {
  Atom clipboard, targets, timestamp, utf8_string, text, text_plain_utf8, image_png, incr, uri_list,
      gnome_files, password_hint, clipboard_manager, save_targets, atom_pair, property,
      time_property;
};

tl::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(
    const std::string& display_name, int cancel_fd) {
  auto connection = x11::Connection::open(display_name.empty() ? nullptr : display_name.c_str());
  if (!connection) return err(connection.error());
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension((*connection)->display(), &event_base, &error_base))
    return err(NO_XFIXES_TEXT);
  std::unique_ptr<X11Clipboard> c(new X11Clipboard(std::move(*connection), cancel_fd));
  c->xfixes_event_base_ = event_base;
  return c;
}

ClipboardFactory X11Clipboard::factory(std::string display_name) {
  return [display_name = std::move(display_name)](
             int cancel_fd) -> tl::expected<std::unique_ptr<ClipboardBackend>, std::string> {
    auto c = open(display_name, cancel_fd);
    if (!c) return tl::unexpected(c.error());
    return std::unique_ptr<ClipboardBackend>(std::move(*c));
  };
}

X11Clipboard::X11Clipboard(std::unique_ptr<x11::Connection> connection, int cancel_fd)
    : connection_(std::move(connection)),
      display_(connection_->display()),
      atoms_(std::make_unique<Atoms>()),
      cancel_fd_(cancel_fd) {
  int major = 0, minor = 0;
  XFixesQueryVersion(display_, &major, &minor);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent,
                          InputOnly, CopyFromParent, CWEventMask, &attrs);
  auto atom = [&](const char* n) { return XInternAtom(display_, n, False); };
  *atoms_ = Atoms{atom("CLIPBOARD"),
                  atom("TARGETS"),
                  atom("TIMESTAMP"),
                  atom("UTF8_STRING"),
                  atom("TEXT"),
                  atom("text/plain;charset=utf-8"),
                  atom("image/png"),
                  atom("INCR"),
                  atom("text/uri-list"),
                  atom("x-special/gnome-copied-files"),
                  atom("x-kde-passwordManagerHint"),
                  atom("CLIPBOARD_MANAGER"),
                  atom("SAVE_TARGETS"),
                  atom("ATOM_PAIR"),
                  atom("VENDARO_CLIPBOARD"),
                  atom("VENDARO_TIME")};
  XFixesSelectSelectionInput(display_, window_, atoms_->clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Chunks stay well inside one ordinary request, also on servers without big requests.
  max_property_ = std::max<long>(4096, XMaxRequestSize(display_) * 4 - 4096);
  XFlush(display_);
}

X11Clipboard::~X11Clipboard() {
  if (!lost()) {
    if (owned_) XSetSelectionOwner(display_, atoms_->clipboard, None, owned_->time);
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }
}

bool X11Clipboard::lost() const {
  return connection_->lost();
}

int X11Clipboard::event_fd() const {
  return ConnectionNumber(display_);
}

std::optional<std::chrono::milliseconds> X11Clipboard::serve_within() const {
  if (outgoing_.empty()) return std::nullopt;
  auto soonest = Clock::time_point::max();
  for (const auto& [key, t] : outgoing_) soonest = std::min(soonest, t.deadline);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void X11Clipboard::serve() {
  drain();
  expire_transfers();
}

void X11Clipboard::drain() {
  while (!lost() && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handle(event);
  }
}

std::optional<std::uint32_t> X11Clipboard::change_count() {
  if (!lost()) XSync(display_, False);
  drain();
  return changes_;
}

void X11Clipboard::handle(XEvent& event) {
  if (event.type == xfixes_event_base_ + XFixesSelectionNotify) {
    auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
    if (n.selection == atoms_->clipboard && n.owner != window_) ++changes_;
    return;
  }
  switch (event.type) {
    case SelectionRequest:
      answer_request(event);
      break;
    case SelectionClear:
      if (event.xselectionclear.selection == atoms_->clipboard &&
          event.xselectionclear.window == window_) {
        owned_.reset();
        owned_from_peer_ = false;
      }
      break;
    case PropertyNotify:
      if (event.xproperty.state == PropertyDelete && event.xproperty.window != window_)
        continue_transfer(event.xproperty.window, event.xproperty.atom);
      break;
    case DestroyNotify:
      end_transfers_of(event.xdestroywindow.window);
      break;
    default:
      break;
  }
}

void X11Clipboard::answer_request(XEvent& event) {
  const XSelectionRequestEvent& req = event.xselectionrequest;
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display_;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.time = req.time;
  reply.xselection.property = None;
  // Obsolete requestors name no property: the target names it then.
  Atom property = req.property != None ? req.property : req.target;
  const Atoms& a = *atoms_;
  bool ours = req.selection == a.clipboard && req.owner == window_ && owned_ &&
              (req.time == CurrentTime || req.time >= owned_->time);
  if (ours) {
    bool text = owned_->kind == ClipboardContent::Kind::text;
    if (req.target == a.targets) {
      std::vector<Atom> list{a.targets, a.timestamp};
      if (text) {
        list.insert(list.end(), {a.utf8_string, a.text_plain_utf8, XA_STRING, a.text});
      } else {
        list.push_back(a.image_png);
      }
      XChangeProperty(display_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      reply.xselection.property = property;
    } else if (req.target == a.timestamp) {
      long t = static_cast<long>(owned_->time);
      XChangeProperty(display_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      reply.xselection.property = property;
    } else if (text && (req.target == a.utf8_string || req.target == a.text_plain_utf8 ||
                        req.target == a.text)) {
      Atom type = req.target == a.text ? a.utf8_string : req.target;
      send_property(req.requestor, property, type, owned_->data);
      reply.xselection.property = property;
    } else if (text && req.target == XA_STRING) {
      auto latin1 = std::make_shared<const std::vector<std::uint8_t>>(utf8_to_latin1(
          {reinterpret_cast<const char*>(owned_->data->data()), owned_->data->size()}));
      send_property(req.requestor, property, XA_STRING, latin1);
      reply.xselection.property = property;
    } else if (!text && req.target == a.image_png) {
      send_property(req.requestor, property, a.image_png, owned_->data);
      reply.xselection.property = property;
    }
  }
  XSendEvent(display_, req.requestor, False, NoEventMask, &reply);
  XFlush(display_);
}

void X11Clipboard::send_property(unsigned long requestor, unsigned long property,
                                 unsigned long type, Bytes data) {
  if (data->size() <= max_property_) {
    XChangeProperty(display_, requestor, property, type, 8, PropModeReplace, data->data(),
                    static_cast<int>(data->size()));
    return;
  }
  // INCR: the requestor deletes the property to ask for each next chunk; its window's property
  // and destroy events tell us when.
  XSelectInput(display_, requestor, PropertyChangeMask | StructureNotifyMask);
  long size = static_cast<long>(data->size());
  XChangeProperty(display_, requestor, property, atoms_->incr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  outgoing_[{requestor, property}] =
      Outgoing{std::move(data), type, 0, false, Clock::now() + CHUNK_WAIT};
}

void X11Clipboard::continue_transfer(unsigned long requestor, unsigned long property) {
  auto it = outgoing_.find({requestor, property});
  if (it == outgoing_.end()) return;
  Outgoing& t = it->second;
  if (t.finished) {
    outgoing_.erase(it);
    forget_window_if_unused(requestor);
    return;
  }
  std::size_t n = std::min(max_property_, t.data->size() - t.offset);
  XChangeProperty(display_, requestor, property, t.type, 8, PropModeReplace,
                  t.data->data() + t.offset, static_cast<int>(n));
  t.offset += n;
  t.finished = n == 0;
  t.deadline = Clock::now() + CHUNK_WAIT;
  XFlush(display_);
}

void X11Clipboard::end_transfers_of(unsigned long window) {
  std::erase_if(outgoing_, [&](const auto& kv) { return kv.first.first == window; });
}

void X11Clipboard::forget_window_if_unused(unsigned long window) {
  for (const auto& [key, t] : outgoing_)
    if (key.first == window) return;
  XSelectInput(display_, window, NoEventMask);
  XFlush(display_);
}

void X11Clipboard::expire_transfers() {
  auto now = Clock::now();
  std::vector<unsigned long> stalled;
  for (auto it = outgoing_.begin(); it != outgoing_.end();) {
    if (it->second.deadline <= now) {
      stalled.push_back(it->first.first);
      it = outgoing_.erase(it);
    } else {
      ++it;
    }
  }
  if (lost()) return;
  for (unsigned long w : stalled) forget_window_if_unused(w);
}

template <class Want>
tl::expected<XEvent, X11Clipboard::WaitFailure> X11Clipboard::wait_for(Want want,
                                                                       Clock::time_point deadline,
                                                                       bool cancellable) {
  const int cancel_fd = cancellable ? cancel_fd_ : -1;
  for (;;) {
    if (lost()) return tl::unexpected(WaitFailure::lost);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (want(event)) return event;
      handle(event);
    }
    expire_transfers();
    auto now = Clock::now();
    if (now >= deadline) return tl::unexpected(WaitFailure::timed_out);
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (auto s = serve_within()) left = std::min(left, std::max(*s, std::chrono::milliseconds(1)));
    int r = ::poll(fds, cancel_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (r > 0 && cancel_fd >= 0 && (fds[1].revents & POLLIN) != 0)
      return tl::unexpected(WaitFailure::cancelled);
    if (r > 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0 && (fds[0].revents & POLLIN) == 0)
      return tl::unexpected(WaitFailure::lost);
  }
}

std::string X11Clipboard::failure_text(WaitFailure failure) const {
  switch (failure) {
    case WaitFailure::timed_out:
      return "The clipboard owner did not answer in time";
    case WaitFailure::cancelled:
      return "Stopped";
    case WaitFailure::lost:
      break;
  }
  return x11::lost_display_text(connection_->name());
}

tl::expected<unsigned long, std::string> X11Clipboard::server_time() {
  // A zero-length append changes nothing but brings back a PropertyNotify with the server's time.
  XChangeProperty(display_, window_, atoms_->time_property, XA_STRING, 8, PropModeAppend, nullptr,
                  0);
  XFlush(display_);
  auto ev = wait_for(
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ &&
               e.xproperty.atom == atoms_->time_property;
      },
      Clock::now() + NOTIFY_WAIT);
  if (!ev) return err(failure_text(ev.error()));
  return ev->xproperty.time;
}

tl::expected<std::optional<std::vector<std::uint8_t>>, std::string> X11Clipboard::convert(
    unsigned long target, std::size_t limit, Clock::time_point read_deadline) {
  const Atom prop = atoms_->property;
  XDeleteProperty(display_, window_, prop);
  XConvertSelection(display_, atoms_->clipboard, target, prop, window_, CurrentTime);
  XFlush(display_);
  auto ev = wait_for(
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window_ &&
               e.xselection.selection == atoms_->clipboard;
      },
      std::min(read_deadline, Clock::now() + NOTIFY_WAIT));
  if (!ev) return err(failure_text(ev.error()));
  if (ev->xselection.property == None) return std::nullopt;

  // Reads the property whole (up to the limit) and deletes it, which also asks an INCR owner
  // for the next chunk.
  auto take = [&](std::vector<std::uint8_t>& out, Atom* type) -> bool {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long room = static_cast<long>((limit + 1 - std::min(limit + 1, out.size()) + 3) / 4 + 1);
    if (XGetWindowProperty(display_, window_, prop, 0, room, True, AnyPropertyType, &actual,
                           &format, &items, &after, &data) != Success) {
      return false;
    }
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    std::size_t n = actual == None ? 0 : items * unit;
    if (type != nullptr) *type = actual;
    std::size_t keep = std::min(n, limit + 1 - std::min(limit + 1, out.size()));
    out.insert(out.end(), data, data + keep);
    if (data != nullptr) XFree(data);
    // A property longer than we asked for was deleted only in part.
    if (after > 0) XDeleteProperty(display_, window_, prop);
    return true;
  };

  std::vector<std::uint8_t> bytes;
  Atom type = None;
  if (!take(bytes, &type)) return err("Can't read the clipboard owner's answer");
  if (type != atoms_->incr) return bytes;

  bytes.clear();
  for (;;) {
    auto chunk = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ &&
                 e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
        },
        std::min(read_deadline, Clock::now() + CHUNK_WAIT));
    if (!chunk) return err(failure_text(chunk.error()));
    std::size_t before = bytes.size();
    std::vector<std::uint8_t> piece;
    if (!take(piece, nullptr)) return err("Can't read the clipboard owner's answer");
    if (piece.empty()) return bytes;
    std::size_t room = limit + 1 - std::min(limit + 1, before);
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + std::min(room, piece.size()));
    // Past the limit the rest is of no use: the owner's transfer runs into its own time-out.
    if (bytes.size() > limit) return bytes;
  }
}

tl::expected<ClipboardRead, std::string> X11Clipboard::read(bool include) {
  drain();
  if (lost()) return err(failure_text(WaitFailure::lost));
  if (owned_) {
    // Asking ourselves would wait on our own answer.
    bool text = owned_->kind == ClipboardContent::Kind::text;
    if (!text && !include) return err("Not text; images are checked when control switches");
    return ClipboardRead{text ? ClipboardRead::Kind::text : ClipboardRead::Kind::image,
                         *owned_->data};
  }
  return read_foreign(include);
}

tl::expected<ClipboardRead, std::string> X11Clipboard::read_foreign(bool include) {
  const Atoms& a = *atoms_;
  if (XGetSelectionOwner(display_, a.clipboard) == None) return ClipboardRead{};
  const auto deadline = Clock::now() + READ_WAIT;

  std::vector<Atom> targets;
  auto listed = convert(a.targets, LIST_LIMIT, deadline);
  if (!listed) return tl::unexpected(listed.error());
  bool known = listed->has_value();
  if (known) {
    const auto& raw = **listed;
    targets.resize(raw.size() / sizeof(long));
    for (std::size_t i = 0; i < targets.size(); ++i) {
      long v;
      std::memcpy(&v, raw.data() + i * sizeof(long), sizeof v);
      targets[i] = static_cast<Atom>(v);
    }
  }
  auto offered = [&](Atom t) {
    return !known || std::find(targets.begin(), targets.end(), t) != targets.end();
  };
  auto listed_explicitly = [&](Atom t) {
    return known && std::find(targets.begin(), targets.end(), t) != targets.end();
  };

  if (listed_explicitly(a.password_hint)) return ClipboardRead{ClipboardRead::Kind::excluded, {}};

  for (Atom list_target : {a.uri_list, a.gnome_files}) {
    if (!listed_explicitly(list_target)) continue;
    auto list = convert(list_target, LIST_LIMIT, deadline);
    if (!list) return tl::unexpected(list.error());
    if (!list->has_value()) continue;
    auto files =
        local_files_of_uri_list({reinterpret_cast<const char*>((*list)->data()), (*list)->size()});
    if (files.empty()) continue;
    if (!include) return err("Copied files are checked when control switches");
    if (files.size() > 1) return ClipboardRead{};
    auto png = load_copied_image(files.front());
    if (!png) {
      desktop_log()->debug("[CLIPBOARD] Not sharing a copied file: {}", png.error());
      return ClipboardRead{};
    }
    return ClipboardRead{ClipboardRead::Kind::image, std::move(*png)};
  }

  for (Atom t : {a.utf8_string, a.text_plain_utf8, Atom{XA_STRING}}) {
    if (!offered(t)) continue;
    auto text = convert(t, CLIPBOARD_TEXT_LIMIT, deadline);
    if (!text) return tl::unexpected(text.error());
    if (!text->has_value() || (*text)->empty()) continue;
    auto& raw = **text;
    // Over the limit it is only reported, not sent: keep its size as read.
    if (raw.size() > CLIPBOARD_TEXT_LIMIT) return ClipboardRead{ClipboardRead::Kind::text, raw};
    std::string utf8 =
        t == XA_STRING
            ? latin1_to_utf8(raw)
            : core::to_valid_utf8({reinterpret_cast<const char*>(raw.data()), raw.size()});
    return ClipboardRead{ClipboardRead::Kind::text, {utf8.begin(), utf8.end()}};
  }

  if (!include) return err("Not text; images are checked when control switches");

  if (listed_explicitly(a.image_png)) {
    auto png = convert(a.image_png, CLIPBOARD_IMAGE_LIMIT, deadline);
    if (!png) return tl::unexpected(png.error());
    if (png->has_value() && !(*png)->empty())
      return ClipboardRead{ClipboardRead::Kind::image, std::move(**png)};
  }
  for (Atom t : targets) {
    char* name = XGetAtomName(display_, t);
    if (name == nullptr) continue;
    bool image = std::strncmp(name, "image/", 6) == 0 && t != a.image_png;
    XFree(name);
    if (!image) continue;
    auto other = convert(t, MAX_COPIED_IMAGE_FILE, deadline);
    if (!other) return tl::unexpected(other.error());
    if (!other->has_value() || (*other)->empty()) continue;
    if ((*other)->size() > MAX_COPIED_IMAGE_FILE)
      return err(std::to_string((*other)->size() / 1'048'576) + " MiB is too large");
    auto png = convert_to_png(**other);
    if (!png) return tl::unexpected(png.error());
    return ClipboardRead{ClipboardRead::Kind::image, std::move(*png)};
  }
  return ClipboardRead{};
}

tl::expected<void, std::string> X11Clipboard::write(const ClipboardContent& content) {
  drain();
  if (lost()) return err(failure_text(WaitFailure::lost));
  if (content.kind == ClipboardContent::Kind::image && !content.is_empty()) {
    if (auto ok = check_png(content.bytes); !ok) return tl::unexpected(ok.error());
  }
  auto time = server_time();
  if (!time) return tl::unexpected(time.error());
  if (content.is_empty()) {
    // A peer clears only what it put here: what a program copied since is newer, and the next
    // poll shares it.
    const Window owner = XGetSelectionOwner(display_, atoms_->clipboard);
    if (owner != None && owner != window_) return err("Another program holds the clipboard");
    owned_.reset();
    owned_from_peer_ = false;
    XSetSelectionOwner(display_, atoms_->clipboard, None, *time);
    XFlush(display_);
    return {};
  }
  XSetSelectionOwner(display_, atoms_->clipboard, window_, *time);
  if (XGetSelectionOwner(display_, atoms_->clipboard) != window_)
    return err("Another program holds the clipboard");
  owned_ =
      Owned{content.kind, std::make_shared<const std::vector<std::uint8_t>>(content.bytes), *time};
  owned_from_peer_ = true;
  return {};
}

void X11Clipboard::hand_over() {
  if (lost() || !owned_ || !owned_from_peer_) return;
  if (XGetSelectionOwner(display_, atoms_->clipboard_manager) == None) return;
  XConvertSelection(display_, atoms_->clipboard_manager, atoms_->save_targets, None, window_,
                    owned_->time);
  XFlush(display_);
  // The manager reads our content meanwhile, which wait_for serves; sharing is stopping, so
  // this wait alone ignores the stop.
  (void)wait_for(
      [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window_ &&
               e.xselection.selection == atoms_->clipboard_manager;
      },
      Clock::now() + HAND_OVER_WAIT, false);
}

}  // namespace vendaro::input::clipboard
