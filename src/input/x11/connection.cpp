#include "input/x11/connection.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vendaro::input::x11 {

struct Connection::State {
  std::string name;
  bool lost = false;
  std::optional<std::string> error;
};

namespace {

// Xlib's handlers are process-wide; ours look the display up here and pass any other display to
// the handler that was installed before. Recursive: a handler runs on the thread whose Xlib call
// raised it, which may be closing a connection with the registry held.
struct Registry {
  std::recursive_mutex mutex;
  std::map<Display*, std::shared_ptr<Connection::State>> states;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives past static destruction: handlers may still run
  return *r;
}

std::shared_ptr<Connection::State> find_state(Display* d) {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  auto it = r.states.find(d);
  return it == r.states.end() ? nullptr : it->second;
}

std::string error_text(Display* d, const XErrorEvent& e) {
  char buf[256] = {};
  XGetErrorText(d, e.error_code, buf, sizeof buf);
  std::string text = "X error: ";
  text += buf;
  text += ", request " + std::to_string(e.request_code) + "." + std::to_string(e.minor_code);
  return text;
}

int on_error(Display* d, XErrorEvent* e) {
  if (auto state = find_state(d)) {
    std::string text = error_text(d, *e);
    std::lock_guard l(registry().mutex);
    if (!state->error) state->error = std::move(text);
    return 0;
  }
  auto previous = registry().previous_error;
  return previous ? previous(d, e) : 0;
}

int on_io_error(Display* d) {
  if (auto state = find_state(d)) {
    std::lock_guard l(registry().mutex);
    state->lost = true;
    return 0;
  }
  auto previous = registry().previous_io;
  if (previous) return previous(d);
  std::fputs("X connection lost\n", stderr);
  std::exit(1);
}

// Called by Xlib after the I/O handler; returning leaves the display dead instead of exiting.
void on_io_exit(Display*, void*) {}

void install_handlers() {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  // Someone may have put their own handlers in since: chain to those instead.
  XErrorHandler e = XSetErrorHandler(on_error);
  if (e != on_error) r.previous_error = e;
  XIOErrorHandler io = XSetIOErrorHandler(on_io_error);
  if (io != on_io_error) r.previous_io = io;
}

}  // namespace

std::string lost_display_text(const std::string& name) {
  return "Lost the X display " + name;
}

tl::expected<std::unique_ptr<Connection>, std::string> Connection::open(const char* name) {
  std::string display_name;
  if (name != nullptr) {
    display_name = name;
  } else {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') {
      return tl::unexpected(std::string("No X display (DISPLAY is not set)"));
    }
    display_name = env;
  }
  install_handlers();
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return tl::unexpected("Can't open the X display " + display_name);
  auto& r = registry();
  std::lock_guard l(r.mutex);
  auto state = std::make_shared<State>();
  state->name = display_name;
  r.states[d] = state;
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return std::unique_ptr<Connection>(new Connection(d, std::move(display_name), std::move(state)));
}

Connection::Connection(Display* d, std::string name, std::shared_ptr<State> state)
    : display_(d), name_(std::move(name)), state_(std::move(state)) {}

Connection::~Connection() {
  auto& r = registry();
  std::lock_guard l(r.mutex);
  XCloseDisplay(display_);
  r.states.erase(display_);
}

bool Connection::lost() const {
  std::lock_guard l(registry().mutex);
  return state_->lost;
}

std::optional<std::string> Connection::take_error() {
  std::lock_guard l(registry().mutex);
  if (state_->lost) return lost_display_text(name_);
  return std::exchange(state_->error, std::nullopt);
}

tl::expected<void, std::string> Connection::pump() {
  if (!lost()) XEventsQueued(display_, QueuedAfterFlush);
  if (auto e = take_error()) return tl::unexpected(std::move(*e));
  return {};
}

tl::expected<void, std::string> Connection::sync() {
  if (!lost()) XSync(display_, False);
  if (auto e = take_error()) return tl::unexpected(std::move(*e));
  return {};
}

}  // namespace vendaro::input::x11
