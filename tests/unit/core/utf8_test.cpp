#include "core/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendaro::core {
namespace {

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

std::string show(std::string_view bytes) {
  return testing::PrintToString(std::string(bytes));
}

TEST(Utf8, AcceptsWellFormedText) {
  for (std::string_view good : {
           std::string_view(""),
           std::string_view("plain"),
           std::string_view("\0", 1),
           std::string_view("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"),
           // Both ends of every lead byte's range.
           std::string_view("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80"
                            "\x80\xF4\x8F\xBF\xBF"),
       }) {
    EXPECT_TRUE(is_valid_utf8(good)) << show(good);
    EXPECT_EQ(to_valid_utf8(good), good) << show(good);
  }
}

TEST(Utf8, RefusesIllFormedText) {
  struct Case {
    const char* what;
    std::string_view bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"lone continuation", "\x80"},
           {"overlong two bytes", "\xC1\xBF"},
           {"overlong three bytes", "\xE0\x9F\xBF"},
           {"overlong four bytes", "\xF0\x8F\xBF\xBF"},
           {"surrogate, low end", "\xED\xA0\x80"},
           {"surrogate, high end", "\xED\xBF\xBF"},
           {"past U+10FFFF", "\xF4\x90\x80\x80"},
           {"lead past F4", "\xF5\x80\x80\x80"},
           {"never a lead", "\xFF"},
           {"truncated two bytes", "\xC2"},
           {"truncated three bytes", "\xE2\x82"},
           {"truncated four bytes", "\xF0\x9F\x8E"},
           {"bad after good", "ok\xE2\x82"},
       }) {
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.what;
  }
}

TEST(Utf8, DecodesOneScalarAtAnOffset) {
  const std::string_view s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5";
  struct Case {
    std::size_t at;
    char32_t code_point;
    std::size_t length;
  };
  for (const auto& c :
       std::vector<Case>{{0, U'a', 1}, {1, 0xE9, 2}, {3, 0x20AC, 3}, {6, 0x1F3B5, 4}}) {
    auto got = decode_utf8(s, c.at);
    ASSERT_TRUE(got) << c.at;
    EXPECT_EQ(got->code_point, c.code_point) << c.at;
    EXPECT_EQ(got->length, c.length) << c.at;
  }
}

TEST(Utf8, ErrorCoversTheMaximalInvalidSubpart) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
  };
  for (const auto& c : std::vector<Case>{
           {"\x80\x80", 1},          // continuation: never begins a sequence
           {"\xC0\x80", 1},          // C0 and C1 only begin overlongs
           {"\xE0\x80\x80", 1},      // overlong: the second byte is already wrong
           {"\xED\xA0\x80", 1},      // surrogate
           {"\xF4\x90\x80\x80", 1},  // past U+10FFFF
           {"\xE2\x82", 2},          // cut off by the end
           {"\xE2\x82x", 2},         // cut off by a byte that is not a continuation
           {"\xF0\x9F\x8E", 3},
           {"\xF0\x9F\x8E\xC3\xA9", 3},
       }) {
    auto got = decode_utf8(c.bytes, 0);
    ASSERT_FALSE(got) << show(c.bytes);
    EXPECT_EQ(got.error().length, c.length) << show(c.bytes);
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string_view bytes;
    std::string expected;
  };
  const std::string r(FFFD);
  for (const auto& c : std::vector<Case>{
           {"a\xE2\x82z", "a" + r + "z"},
           {"\xFF\xFE", r + r},
           {"\xE2\x82", r},
           {"\xF0\x9F\x8E\xC3\xA9", r + "\xC3\xA9"},
           // Every byte of an overlong, a surrogate or a value past U+10FFFF stands alone.
           {"\xC0\xAF", r + r},
           {"\xE0\x80\xAF", r + r + r},
           {"\xED\xA0\x80", r + r + r},
           {"\xF4\x90\x80\x80", r + r + r + r},
           {"\x80\xBF", r + r},
           {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", r + r + r + r + "A"},
           {std::string_view("\xC3\x00", 2), r + std::string(1, '\0')},
       }) {
    const std::string got = to_valid_utf8(c.bytes);
    EXPECT_EQ(got, c.expected) << show(c.bytes) << " gave " << show(got);
    EXPECT_TRUE(is_valid_utf8(got)) << show(c.bytes);
  }
}

}  // namespace
}  // namespace vendaro::core
