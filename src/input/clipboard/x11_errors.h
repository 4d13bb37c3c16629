#pragma once

#include <X11/Xlib.h>

#include <string>

// Error handling for the clipboard's own X connection: Xlib's default handlers end the process,
// ours record protocol errors and mark a lost connection so the owner can fail softly.
namespace vendaro::input::clipboard {

// Puts in the process-wide handlers (passing displays not ours to those before them) and this
// display's I/O error exit handler, which marks `*lost` instead of exiting.
void guard_x_connection(Display* display, bool* lost);
// Closes a guarded display and forgets it.
void close_x_connection(Display* display);

// The error texts of opening a connection.
std::string x_open_error(const std::string& display_name);
inline constexpr const char* NO_XFIXES_TEXT = "The X server has no XFIXES extension";

}  // namespace vendaro::input::clipboard
