#include "input/clipboard/x11_errors.h"

#include <mutex>

namespace vendaro::input::clipboard {
namespace {

int ignore_protocol_error(Display*, XErrorEvent*) {
  // Requests to windows that vanished (a requestor gone mid-transfer) fail like this; the
  // transfer ends on its own deadline or on the window's destroy event.
  return 0;
}

int quiet_io_error(Display*) {
  return 0;
}

void mark_lost(Display*, void* lost) {
  *static_cast<bool*>(lost) = true;
}

void no_exit(Display*, void*) {}

}  // namespace

void guard_x_connection(Display* display, bool* lost) {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(ignore_protocol_error);
    XSetIOErrorHandler(quiet_io_error);
  });
  XSetIOErrorExitHandler(display, mark_lost, lost);
}

void unguard_x_connection(Display* display) {
  XSetIOErrorExitHandler(display, no_exit, nullptr);
}

std::string x_open_error(const std::string& display_name) {
  if (display_name.empty()) return "No X display (DISPLAY is not set)";
  return "Can't open the X display " + display_name;
}

}  // namespace vendaro::input::clipboard
