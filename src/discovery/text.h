#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace vendaro::discovery {

// The strict check announcements and host names go through.
using core::is_valid_utf8;

// One decoded character: its code point and its length in bytes. A byte that does not start a
// well-formed sequence decodes as U+FFFD of length 1, so callers never stall on bad input.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};
Utf8Char decode_utf8(std::string_view bytes, std::size_t at);

// Equality that folds only the ASCII letters; every other byte must match and lengths must agree.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// ASCII upper case; other bytes unchanged.
std::string to_ascii_upper(std::string_view text);

}  // namespace vendaro::discovery
