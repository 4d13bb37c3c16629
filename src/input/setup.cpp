#include "input/setup.h"

#include <unistd.h>

#include <cstdlib>

namespace vendaro::input {
namespace {

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

}  // namespace

std::string session_type() {
  const char* t = std::getenv("XDG_SESSION_TYPE");
  if (t != nullptr && *t != '\0') return t;
  return have_display() ? "x11" : "tty";
}

SetupStatus SetupStatus::current() {
  SetupStatus s;
  s.session = session_type();
  s.can_capture = s.session == "x11" && have_display();
  s.can_uinput = ::access("/dev/uinput", W_OK) == 0;
  return s;
}

void SetupStatus::write(core::json::Writer& w) const {
  w.begin_object();
  w.key("can_capture").boolean(can_capture);
  w.key("can_uinput").boolean(can_uinput);
  w.key("can_install").boolean(can_install);
  w.key("session").string(session);
  w.key("accessibility_enabled").boolean(accessibility_enabled);
  w.key("ime_selected").boolean(ime_selected);
  w.key("accessibility_consent").boolean(accessibility_consent);
  w.end_object();
}

}  // namespace vendaro::input
