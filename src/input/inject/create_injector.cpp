#include <cstdlib>

#include "input/inject/injector.h"
#include "input/inject/xtest_injector.h"
#include "input/x11/session.h"

namespace vendaro::input {

// The one place that knows the back ends of this platform. The X back end keeps no portal
// token, so both arguments go unused.
tl::expected<InjectorPtr, std::string> create_injector(std::optional<std::string>,
                                                       PersistRestoreToken) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return tl::unexpected(std::string("No X display (DISPLAY is not set)"));
  }
  if (auto session = x11::session_type(); session != "x11") {
    return tl::unexpected("Input injection needs an X11 session (this session is " + session + ")");
  }
  return open_xtest_injector(display);
}

}  // namespace vendaro::input
