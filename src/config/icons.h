#pragma once

#include <cstddef>
#include <span>

namespace vendaro::config {

inline constexpr int ICON_SIZE = 32;

// The notification-area icon: a 32x32 8-bit RGBA PNG.
std::span<const unsigned char> tray_icon_png();

// The window icon: the same picture as raw RGBA, rows top to bottom (32 * 32 * 4 bytes).
std::span<const unsigned char> window_icon_rgba();

}  // namespace vendaro::config
