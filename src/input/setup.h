#pragma once

#include <string>

#include "core/json.h"

namespace vendaro::input {

// What the desktop session allows input sharing to do, built fresh for every status.
struct SetupStatus {
  bool can_capture = false;  // an X11 session with a display
  bool can_uinput = false;   // /dev/uinput is writable
  bool can_install = false;
  std::string session;  // XDG_SESSION_TYPE, else "x11" when DISPLAY is set, else "tty"
  bool accessibility_enabled = false;
  bool ime_selected = false;
  bool accessibility_consent = false;

  static SetupStatus current();
  void write(core::json::Writer& w) const;
};

}  // namespace vendaro::input
