#include "input/setup.h"

#include <unistd.h>

#include "input/x11/session.h"

namespace vendaro::input {

SetupStatus SetupStatus::current() {
  SetupStatus s;
  s.session = x11::session_type();
  s.can_capture = s.session == "x11" && x11::have_display();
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
