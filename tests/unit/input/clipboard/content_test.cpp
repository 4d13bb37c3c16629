#include "input/clipboard/content.h"

#include <gtest/gtest.h>

#include <numeric>

#include "input/clipboard/x11_clipboard.h"

namespace vendaro::input::clipboard {
namespace {

TEST(ClipboardContent, SipHashRoundsMatchThePublishedVectors) {
  // SipHash-2-4, key 00..0f, messages 00..len-1.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> msg(15);
  std::iota(msg.begin(), msg.end(), 0);
  EXPECT_EQ(siphash24(k0, k1, std::span(msg).first(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(k0, k1, std::span(msg).first(1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash24(k0, k1, msg), 0xa129ca6149be45e5ULL);
}

TEST(ClipboardContent, HashCoversKindAndBytesAndEmptyHasNone) {
  auto text = ClipboardContent::text("abc");
  auto image = ClipboardContent::image({'a', 'b', 'c'});
  ASSERT_TRUE(text.hash() && image.hash());
  EXPECT_NE(*text.hash(), *image.hash());
  EXPECT_EQ(text.hash(), ClipboardContent::text("abc").hash());
  EXPECT_NE(text.hash(), ClipboardContent::text("abd").hash());
  EXPECT_FALSE(ClipboardContent::empty().hash());
  EXPECT_FALSE(ClipboardContent::text("").hash());
  EXPECT_FALSE(ClipboardContent::image({}).hash());
}

TEST(ClipboardContent, Descriptions) {
  EXPECT_EQ(ClipboardContent::text("hello").describe(), "5 bytes of text");
  EXPECT_EQ(ClipboardContent::image(std::vector<std::uint8_t>(2047)).describe(), "a 1 KiB image");
  EXPECT_EQ(ClipboardContent::empty().describe(), "an empty clipboard");
}

TEST(ClipboardUriList, LocalFilesOnly) {
  struct Case {
    std::string list;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"file:///tmp/a.png\r\n", {"/tmp/a.png"}},
      {"# comment\nfile:///tmp/a%20b.png\nfile://localhost/tmp/c.png\n",
       {"/tmp/a b.png", "/tmp/c.png"}},
      {"copy\nfile:///home/u/x.jpg", {"/home/u/x.jpg"}},
      {"https://example.org/a.png\n", {}},
      {"file://otherhost.invalid/tmp/a.png\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(local_files_of_uri_list(c.list), c.files);
  }
}

}  // namespace
}  // namespace vendaro::input::clipboard
