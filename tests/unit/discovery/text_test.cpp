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

TEST(AsciiCase, FoldsLettersOnly) {
  EXPECT_TRUE(equals_ignore_ascii_case("aBcD", "AbCd"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
  EXPECT_FALSE(equals_ignore_ascii_case("[", "{"));
  EXPECT_EQ(to_ascii_upper("ab\xc3\xa9z9"), "AB\xc3\xa9Z9");
}

}  // namespace
}  // namespace vendaro::discovery
