#include "input/x11/session.h"

#include <cstdlib>

namespace vendaro::input::x11 {

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

std::string session_type() {
  const char* t = std::getenv("XDG_SESSION_TYPE");
  if (t != nullptr && *t != '\0') return t;
  return have_display() ? "x11" : "tty";
}

}  // namespace vendaro::input::x11
