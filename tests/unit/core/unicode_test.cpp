#include "core/unicode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace vendaro::core {
namespace {

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// Every White_Space code point.
const std::set<char32_t> WHITE_SPACE = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

TEST(UnicodeWhiteSpace, HoldsForEveryListedCodePoint) {
  EXPECT_EQ(WHITE_SPACE.size(), 25u);
  for (char32_t c : WHITE_SPACE) EXPECT_TRUE(is_unicode_white_space(c)) << hex(c);
}

TEST(UnicodeWhiteSpace, FailsForNeighboursAndLookAlikes) {
  for (char32_t c :
       std::vector<char32_t>{0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,     0x86,
                             0x9F,   0xA1,   0x167F, 0x1681,
                             0x180E,  // Mongolian vowel separator: White_Space in old Unicode only
                             0x1FFF, 0x200B, 0x200C, 0x200D, 0x2027, 0x202A, 0x202E,   0x2030,
                             0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF, 0x110000}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << hex(c);
  }
}

TEST(UnicodeWhiteSpace, NothingElseBelowThePlaneEnd) {
  std::size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_unicode_white_space(c)) {
      ++count;
      EXPECT_TRUE(WHITE_SPACE.contains(c)) << hex(c);
    }
  }
  EXPECT_EQ(count, WHITE_SPACE.size());
}

TEST(TrimUnicodeWhiteSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {" ", ""},
           {"    ", ""},
           {" \t\n\v\f\r\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000", ""},
           {"x", "x"},
           {"  Desk PC  ", "Desk PC"},
           {"\u3000名前\u3000", "名前"},
           {" \t\n\v\f\r\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x y\u3000 ",
            "x y"},
           {"a \u2003 b", "a \u2003 b"},        // inner white space stays
           {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
           {"\uFEFFx", "\uFEFFx"},
           {std::string_view(" \0 ", 3), std::string_view("\0", 1)},
       }) {
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

TEST(TrimUnicodeWhiteSpace, InvalidBytesStopTheTrimAndStay) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const auto& c : std::vector<Case>{
           {" \xff ", "\xff"},
           {"\x80 x", "\x80 x"},
           {"x \xE2\x80", "x \xE2\x80"},  // U+2000 cut short is not white space
           {"\xE2\x80 ", "\xE2\x80"},
           {" \xF0\x9F\x8E", "\xF0\x9F\x8E"},
           {"\xC0\xA0x", "\xC0\xA0x"},    // an overlong space is no space
           {"\xF0\xE2\x80\x80", "\xF0"},  // a broken lead before U+2000
           {"\xE2 \xE2\x80\x80", "\xE2"},
       }) {
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

TEST(TrimUnicodeWhiteSpace, ReturnsAViewIntoTheInput) {
  const std::string text = "\u3000 abc \u3000";
  const std::string_view trimmed = trim_unicode_white_space(text);
  EXPECT_EQ(trimmed.data(), text.data() + 4);
  EXPECT_EQ(trimmed.size(), 3u);
}

}  // namespace
}  // namespace vendaro::core
