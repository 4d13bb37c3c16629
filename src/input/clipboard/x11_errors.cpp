#include "input/clipboard/x11_errors.h"

#include <mutex>
#include <set>

namespace vendaro::input::clipboard {
namespace {

// Xlib's handlers are process-wide: ours act on our own displays and pass every other display to
// the handlers that were there before.
struct Handlers {
  std::recursive_mutex mutex;
  std::set<Display*> ours;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

Handlers& handlers() {
  static auto* h = new Handlers;  // outlives static destruction: handlers may still run
  return *h;
}

bool is_ours(Display* d) {
  auto& h = handlers();
  std::lock_guard l(h.mutex);
  return h.ours.count(d) > 0;
}

int on_protocol_error(Display* d, XErrorEvent* e) {
  // Requests to windows that vanished (a requestor gone mid-transfer) fail like this; the
  // transfer ends on its own deadline or on the window's destroy event.
  if (is_ours(d)) return 0;
  auto previous = handlers().previous_error;
  return previous != nullptr ? previous(d, e) : 0;
}

int on_io_error(Display* d) {
  if (is_ours(d)) return 0;
  auto previous = handlers().previous_io;
  return previous != nullptr ? previous(d) : 0;
}

void mark_lost(Display*, void* lost) {
  *static_cast<bool*>(lost) = true;
}

}  // namespace

void guard_x_connection(Display* display, bool* lost) {
  auto& h = handlers();
  std::lock_guard l(h.mutex);
  XErrorHandler e = XSetErrorHandler(on_protocol_error);
  if (e != on_protocol_error) h.previous_error = e;
  XIOErrorHandler io = XSetIOErrorHandler(on_io_error);
  if (io != on_io_error) h.previous_io = io;
  h.ours.insert(display);
  XSetIOErrorExitHandler(display, mark_lost, lost);
}

void close_x_connection(Display* display) {
  auto& h = handlers();
  std::lock_guard l(h.mutex);
  XCloseDisplay(display);
  h.ours.erase(display);
}

std::string x_open_error(const std::string& display_name) {
  if (display_name.empty()) return "No X display (DISPLAY is not set)";
  return "Can't open the X display " + display_name;
}

}  // namespace vendaro::input::clipboard
