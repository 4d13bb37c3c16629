#pragma once

#include <string>

// The desktop session that input sharing runs in.
namespace vendaro::input::x11 {

// DISPLAY is set and not empty.
bool have_display();
// XDG_SESSION_TYPE, else "x11" when DISPLAY is set, else "tty".
std::string session_type();

}  // namespace vendaro::input::x11
