#pragma once

#include <X11/Xlib.h>

#include <string>

// Error handling for the clipboard's own X connection: Xlib's default handlers end the process,
// ours record protocol errors and mark a lost connection so the owner can fail softly.
namespace vendaro::input::clipboard {

// Installs the process-wide protocol error handler (once) and this display's I/O error exit
// handler, which marks `*lost` instead of exiting.
void guard_x_connection(Display* display, bool* lost);
// Drops what guard_x_connection registered for the display (before XCloseDisplay).
void unguard_x_connection(Display* display);

// The error texts of opening a connection.
std::string x_open_error(const std::string& display_name);
inline constexpr const char* NO_XFIXES_TEXT = "The X server has no XFIXES extension";

}  // namespace vendaro::input::clipboard
