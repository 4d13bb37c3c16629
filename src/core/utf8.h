#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vendaro::core {

// One well-formed scalar value: its code point and its length in bytes.
struct Utf8Scalar {
  char32_t code_point;
  std::size_t length;
};

// Where no well-formed sequence starts: the length of the maximal subpart of one there (the
// longest prefix that could still have begun a valid sequence), at least 1.
struct Utf8Invalid {
  std::size_t length;
};

// Decodes the scalar value at `bytes[at]` (`at` < size). Refuses overlong forms, surrogates,
// anything past U+10FFFF and sequences cut short by the end.
tl::expected<Utf8Scalar, Utf8Invalid> decode_utf8(std::string_view bytes, std::size_t at);

// Whether the bytes are well-formed UTF-8 under the same rules.
bool is_valid_utf8(std::string_view bytes);

// The bytes with each maximal invalid subpart replaced by one U+FFFD, as a lossy reader does.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vendaro::core
