#include "input/inject/x11_mapping.h"

#include <algorithm>
#include <cmath>

#include "core/utf8.h"

namespace vendaro::input::x11map {

std::optional<unsigned> keycode_for_evdev(std::uint16_t code) {
  if (code < 1 || code > 247) return std::nullopt;
  return code + 8u;
}

std::optional<unsigned> button_for_evdev(std::uint16_t code) {
  switch (code) {
    case 272:
      return 1;
    case 273:
      return 3;
    case 274:
      return 2;
    case 275:
      return 8;
    case 276:
      return 9;
    case 277:
      return 9;
    case 278:
      return 8;
    default:
      return std::nullopt;
  }
}

namespace {

int take_clicks(double& sum, float amount) {
  sum += amount;
  double whole = std::trunc(sum / WHEEL_NOTCH);
  if (whole == 0) return 0;
  sum = std::fmod(sum, WHEEL_NOTCH);
  return static_cast<int>(
      std::clamp(whole, double{-MAX_CLICKS_PER_AXIS}, double{MAX_CLICKS_PER_AXIS}));
}

int whole_pixels(float& remainder, float amount) {
  float sum = amount + remainder;
  float whole = std::trunc(sum);
  remainder = sum - whole;
  return static_cast<int>(std::clamp(whole, float{-MAX_MOTION_DELTA}, float{MAX_MOTION_DELTA}));
}

}  // namespace

WheelAccumulator::Clicks WheelAccumulator::add(float dx, float dy) {
  Clicks c;
  c.vertical = take_clicks(y_, dy);
  c.horizontal = take_clicks(x_, dx);
  return c;
}

MotionAccumulator::Pixels MotionAccumulator::add(float dx, float dy) {
  Pixels p;
  p.dx = whole_pixels(rx_, dx);
  p.dy = whole_pixels(ry_, dy);
  return p;
}

std::vector<TextKey> text_keys(std::string_view text) {
  std::vector<TextKey> out;
  out.reserve(text.size());
  bool after_cr = false;
  for (std::size_t at = 0; at < text.size();) {
    auto s = core::decode_utf8(text, at);
    if (!s) {
      at += s.error().length;
      after_cr = false;
      continue;
    }
    at += s->length;
    char32_t cp = s->code_point;
    bool lf_of_crlf = cp == U'\n' && after_cr;
    after_cr = cp == U'\r';
    if (lf_of_crlf) {
      out.back().end = at;  // the pair is one Return
      continue;
    }
    if (cp == U'\n' || cp == U'\r') {
      out.push_back({KEYSYM_RETURN, at});
    } else if (cp == U'\t') {
      out.push_back({KEYSYM_TAB, at});
    } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      continue;
    } else if (cp <= 0xff) {
      out.push_back({cp, at});
    } else {
      out.push_back({KEYSYM_UNICODE_OFFSET + cp, at});
    }
  }
  return out;
}

std::vector<unsigned long> text_keysyms(std::string_view text) {
  std::vector<unsigned long> out;
  for (const auto& k : text_keys(text)) out.push_back(k.keysym);
  return out;
}

}  // namespace vendaro::input::x11map
