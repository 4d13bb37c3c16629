#include "core/unicode.h"

#include "core/utf8.h"

namespace vendaro::core {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto scalar = decode_utf8(text, begin);
    if (!scalar || !is_unicode_white_space(scalar->code_point)) break;
    begin += scalar->length;
  }
  // Scanned forwards: no guessing where the last scalar starts. Invalid bytes are kept.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto scalar = decode_utf8(text, i);
    if (scalar) {
      i += scalar->length;
      if (!is_unicode_white_space(scalar->code_point)) end = i;
    } else {
      i += scalar.error().length;
      end = i;
    }
  }
  return text.substr(begin, end - begin);
}

std::string clean_display_text(std::string_view text, std::size_t max_chars, BadUtf8 bad) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < max_chars;) {
    const auto scalar = decode_utf8(text, i);
    if (!scalar) {
      const std::size_t length = bad == BadUtf8::Replace ? scalar.error().length : 1;
      if (bad == BadUtf8::Replace) {
        kept.append("\xEF\xBF\xBD");
      } else {
        kept.append(text.substr(i, 1));
      }
      ++count;
      i += length;
      continue;
    }
    if (!is_control_character(scalar->code_point)) {
      kept.append(text.substr(i, scalar->length));
      ++count;
    }
    i += scalar->length;
  }
  return std::string(trim_unicode_white_space(kept));
}

}  // namespace vendaro::core
