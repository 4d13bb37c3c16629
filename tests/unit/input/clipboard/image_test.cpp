#include "input/clipboard/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "input/clipboard/content.h"
#include "support/temp_dir.h"

namespace vendaro::input::clipboard {
namespace {

std::vector<std::uint8_t> rgba(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  return px;
}

std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& png) {
  auto be = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
           (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  return {be(16), be(20)};
}

std::vector<std::uint8_t> jpeg(int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x3366ccff);
  gchar* buf = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buf, &size, "jpeg", nullptr, nullptr));
  std::vector<std::uint8_t> out(buf, buf + size);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// A 24-bit BMP header and pixels for an image of the given size.
std::vector<std::uint8_t> bmp(std::uint32_t w, std::uint32_t h) {
  std::uint32_t row = (w * 3 + 3) / 4 * 4;
  std::uint32_t size = 54 + row * h;
  std::vector<std::uint8_t> b(size, 0x80);
  auto le = [&](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  le(2, size, 4);
  le(6, 0, 4);
  le(10, 54, 4);
  le(14, 40, 4);
  le(18, w, 4);
  le(22, h, 4);
  le(26, 1, 2);
  le(28, 24, 2);
  le(30, 0, 4);
  le(34, row * h, 4);
  le(38, 2835, 4);
  le(42, 2835, 4);
  le(46, 0, 4);
  le(50, 0, 4);
  return b;
}

void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(ClipboardImage, PngCheckReadsOnlyTheHeader) {
  auto png = *encode_png(3, 2, rgba(3, 2));
  EXPECT_TRUE(check_png(png));
  EXPECT_EQ(png_size(png), std::make_pair(3u, 2u));

  auto wide = png;
  wide[16] = 0;
  wide[17] = 0;
  wide[18] = 0x40;
  wide[19] = 0x01;  // 16385 pixels
  auto zero = png;
  zero[20] = zero[21] = zero[22] = zero[23] = 0;
  auto side = png;
  side[16] = side[17] = 0;
  side[18] = 0x40;
  side[19] = 0x00;  // 16384 pixels: at the limit
  // Within the sides, the pixels decoded as RGBA must fit in the decoder's allowance.
  auto sized = [&](std::uint32_t w, std::uint32_t h) {
    auto b = png;
    for (int i = 0; i < 4; ++i) {
      b[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
      b[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"16384 wide", side, true},
      {"16385 wide", wide, false},
      {"8192 x 8192, 256 MiB decoded", sized(8192, 8192), true},
      {"8193 x 8192", sized(8193, 8192), false},
      {"16384 x 16384, 1 GiB decoded", sized(16384, 16384), false},
      {"no pixels", zero, false},
      {"not a PNG", jpeg(2, 2), false},
      {"cut short", std::vector<std::uint8_t>(png.begin(), png.begin() + 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_png(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().rfind("Can't decode the image: ", 0), 0u) << r.error();
    }
  }
}

TEST(ClipboardImage, OtherFormatsAreReencodedWithinTheLimits) {
  auto png = convert_to_png(jpeg(5, 4));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(guess_image_format(*png), ImageFormat::png);
  EXPECT_EQ(png_size(*png), std::make_pair(5u, 4u));

  auto small = convert_to_png(bmp(2, 2));
  ASSERT_TRUE(small) << small.error();
  auto wide = convert_to_png(bmp(MAX_IMAGE_SIDE + 1, 1));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().rfind("Can't decode the image: ", 0), 0u) << wide.error();
  auto junk = convert_to_png(std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0, 1, 2});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("Can't decode the image: ", 0), 0u) << junk.error();
}

TEST(ClipboardImage, CopiedFilesAreReadOnlyWhenTheyAreSmallRegularImages) {
  testing::TempDir dir;
  auto png = *encode_png(4, 4, rgba(4, 4));
  write_file(dir.path() / "a.png", png);
  write_file(dir.path() / "b.jpg", jpeg(6, 3));
  write_file(dir.path() / "notes.txt", {'h', 'i'});
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  {
    // Sparse: no disk space needed.
    std::ofstream big(dir.path() / "big.png", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(MAX_COPIED_IMAGE_FILE));
    big.put('\0');
  }

  auto read = [&](const std::filesystem::path& p) { return load_copied_image(p); };
  EXPECT_EQ(read(dir.path() / "a.png"), png);
  auto converted = read(dir.path() / "b.jpg");
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(png_size(*converted), std::make_pair(6u, 3u));

  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir.path() / "notes.txt", "Not an image"},
      {dir.path() / "fifo", "Not a regular file"},
      {"/dev/zero", "Not a regular file"},
      {dir.path(), "Not a regular file"},
      {dir.path() / "big.png", "64 MiB is too large"},
      {dir.path() / "missing.png", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = read(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace vendaro::input::clipboard
