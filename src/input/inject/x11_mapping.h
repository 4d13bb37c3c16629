#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// How wire codes and amounts become X input, without X itself: evdev keys to X keycodes,
// buttons to X buttons, wheel amounts to clicks, fractional motion to whole pixels, text to
// keysyms. The XTest back end applies these.
namespace vendaro::input::x11map {

inline constexpr unsigned long KEYSYM_RETURN = 0xff0d;
inline constexpr unsigned long KEYSYM_TAB = 0xff09;
inline constexpr unsigned long KEYSYM_ESCAPE = 0xff1b;
// Keysyms of characters outside Latin-1 are this plus the code point.
inline constexpr unsigned long KEYSYM_UNICODE_OFFSET = 0x01000000;

// The wheel amount of one click.
inline constexpr double WHEEL_NOTCH = 120;
// More clicks than this from one message are dropped: a hostile amount must not hold the
// injector for millions of clicks.
inline constexpr int MAX_CLICKS_PER_AXIS = 10;
// XTest carries 16-bit deltas; larger ones would wrap.
inline constexpr int MAX_MOTION_DELTA = 32767;

// X keycode = evdev code + 8, for evdev codes 1 to 247 (the server's evdev keymap).
std::optional<unsigned> keycode_for_evdev(std::uint16_t code);
// 272 left -> 1, 273 right -> 3, 274 middle -> 2, 275 side and 278 back -> 8,
// 276 extra and 277 forward -> 9.
std::optional<unsigned> button_for_evdev(std::uint16_t code);

// Per-axis wheel sums; each whole notch is one click.
class WheelAccumulator {
 public:
  struct Clicks {
    int vertical = 0;    // > 0: up (button 4), < 0: down (button 5)
    int horizontal = 0;  // > 0: right (button 7), < 0: left (button 6)
  };
  Clicks add(float dx, float dy);

 private:
  double x_ = 0;
  double y_ = 0;
};

// Fractional motion: remainders carry over with their sign; whole pixels leave, clamped to the
// 16-bit range after the remainder is taken.
class MotionAccumulator {
 public:
  struct Pixels {
    int dx = 0;
    int dy = 0;
  };
  Pixels add(float dx, float dy);
  float remainder_x() const { return rx_; }
  float remainder_y() const { return ry_; }

 private:
  float rx_ = 0;
  float ry_ = 0;
};

// The keysyms to type for a text: line feed, carriage return and the pair CR LF each one
// Return; Tab a Tab; other control characters nothing; Latin-1 by its code point, everything
// else as a Unicode keysym. The text is valid UTF-8 (messages are checked on arrival).
std::vector<unsigned long> text_keysyms(std::string_view text);
// The same, each with the offset in `text` just past the characters it types, so typing can
// stop between two keysyms and go on from there.
struct TextKey {
  unsigned long keysym = 0;
  std::size_t end = 0;
};
std::vector<TextKey> text_keys(std::string_view text);

}  // namespace vendaro::input::x11map
