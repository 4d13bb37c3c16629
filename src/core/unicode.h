#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vendaro::core {

// The Unicode White_Space property: the 25 code points listed for it in PropList.txt.
bool is_unicode_white_space(char32_t c);

// The C0 and C1 control characters: U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// `text` without the White_Space scalar values at either end. Bytes that are not well-formed
// UTF-8 count as other characters, so they stop the trim and stay; the result is a view into
// `text`.
std::string_view trim_unicode_white_space(std::string_view text);

// What a name shown to users does with bytes that are not well-formed UTF-8.
enum class BadUtf8 {
  // Each such byte is one character, kept as it is (for text already checked strictly).
  KeepByte,
  // Each maximal invalid subpart is one U+FFFD.
  Replace,
};
// A name from a peer as shown: control characters dropped, at most `max_chars` characters kept,
// White_Space trimmed at both ends.
std::string clean_display_text(std::string_view text, std::size_t max_chars, BadUtf8 bad);

}  // namespace vendaro::core
