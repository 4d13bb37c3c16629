#include "discovery/text.h"

namespace vendaro::discovery {
namespace {

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

}  // namespace

Utf8Char decode_utf8(std::string_view bytes, std::size_t at) {
  auto scalar = core::decode_utf8(bytes, at);
  if (!scalar) return {0xFFFD, 1};
  return {scalar->code_point, scalar->length};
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
