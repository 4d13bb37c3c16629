#include "discovery/text.h"

#include <gtest/gtest.h>

namespace vendaro::discovery {
namespace {

TEST(Utf8, DecodeNeverStallsOnBadBytes) {
  const std::string s = "\xff\xe2\x82";
  std::size_t i = 0;
  int steps = 0;
  while (i < s.size()) {
    const auto c = decode_utf8(s, i);
    EXPECT_EQ(c.code_point, 0xFFFDu);
    EXPECT_EQ(c.length, 1u);
    i += c.length;
    ++steps;
  }
  EXPECT_EQ(steps, 3);
}

TEST(Trim, RemovesOnlyWhiteSpaceAtBothEnds) {
  EXPECT_EQ(
      trim_unicode_white_space(
          " \t\n\v\f\r\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x y\u3000 "),
      "x y");
  EXPECT_EQ(trim_unicode_white_space("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_white_space(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode_white_space("    "), "");
}

TEST(AsciiCase, FoldsLettersOnly) {
  EXPECT_TRUE(equals_ignore_ascii_case("aBcD", "AbCd"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
  EXPECT_FALSE(equals_ignore_ascii_case("[", "{"));
  EXPECT_EQ(to_ascii_upper("ab\xc3\xa9z9"), "AB\xc3\xa9Z9");
}

}  // namespace
}  // namespace vendaro::discovery
