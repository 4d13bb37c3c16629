#include "discovery/text.h"

namespace vendaro::discovery {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the well-formed sequence at `at`, or 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t at, char32_t& out) {
  const unsigned char b0 = byte_at(s, at);
  const std::size_t left = s.size() - at;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !is_continuation(byte_at(s, at + 1))) return 0;
    out = (char32_t(b0 & 0x1F) << 6) | (byte_at(s, at + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = byte_at(s, at + 1);
    const unsigned char b2 = byte_at(s, at + 2);
    if (!is_continuation(b1) || !is_continuation(b2)) return 0;
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    out = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = byte_at(s, at + 1);
    const unsigned char b2 = byte_at(s, at + 2);
    const unsigned char b3 = byte_at(s, at + 3);
    if (!is_continuation(b1) || !is_continuation(b2) || !is_continuation(b3)) return 0;
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // past U+10FFFF
    out = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) |
          (b3 & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c = 0;
    const std::size_t n = sequence_length(bytes, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Utf8Char decode_utf8(std::string_view bytes, std::size_t at) {
  char32_t c = 0;
  const std::size_t n = sequence_length(bytes, at, c);
  if (n == 0) return {REPLACEMENT, 1};
  return {c, n};
}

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
  // Invalid bytes decode as U+FFFD, which is not white space, so they stop the trim.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto ch = decode_utf8(text, begin);
    if (!is_unicode_white_space(ch.code_point)) break;
    begin += ch.length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto ch = decode_utf8(text, i);
    i += ch.length;
    if (!is_unicode_white_space(ch.code_point)) end = i;
  }
  return text.substr(begin, end - begin);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = byte_at(a, i);
    unsigned char y = byte_at(b, i);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace vendaro::discovery
