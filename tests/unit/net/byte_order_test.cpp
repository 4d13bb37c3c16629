#include "net/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/hex.h"

namespace vendaro::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every writer call against the bytes it must append, after what the buffer already holds.
TEST(LeWriter, AppendsTheExactBytes) {
  const std::array<std::uint8_t, 3> raw{0x00, 0xff, 0x7f};
  struct Case {
    const char* name;
    std::function<void(LeWriter&)> write;
    const char* hex;
  } cases[] = {
      {"u8", [](LeWriter& w) { w.u8(0xa5); }, "a5"},
      {"u16", [](LeWriter& w) { w.u16(0x1234); }, "3412"},
      {"u16 max", [](LeWriter& w) { w.u16(0xffff); }, "ffff"},
      {"u32", [](LeWriter& w) { w.u32(0x12345678); }, "78563412"},
      {"u32 high bit", [](LeWriter& w) { w.u32(0x80000001); }, "01000080"},
      {"f32 1.5", [](LeWriter& w) { w.f32(1.5f); }, "0000c03f"},
      {"f32 -2", [](LeWriter& w) { w.f32(-2.0f); }, "000000c0"},
      {"f32 -0", [](LeWriter& w) { w.f32(-0.0f); }, "00000080"},
      {"f32 nan bits kept",
       [](LeWriter& w) { w.f32(std::bit_cast<float>(std::uint32_t{0x7fc00123})); }, "2301c07f"},
      {"bytes", [&](LeWriter& w) { w.bytes(raw); }, "00ff7f"},
      {"text with a high byte", [](LeWriter& w) { w.bytes(std::string_view("a\xc3\xa9z")); },
       "61c3a97a"},
      {"empty bytes", [](LeWriter& w) { w.bytes(std::span<const std::uint8_t>{}); }, ""},
      {"fields in order",
       [](LeWriter& w) {
         w.u8(3);
         w.u16(0xbeef);
         w.u32(7);
         w.f32(1.0f);
       },
       "03efbe070000000000803f"},
  };
  for (const auto& c : cases) {
    for (const bool prefilled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (prefilled ? " after a prefix" : ""));
      Bytes out;
      if (prefilled) out = {0xaa, 0xbb};
      LeWriter w(out);
      c.write(w);
      EXPECT_EQ(test::to_hex(out), std::string(prefilled ? "aabb" : "") + c.hex);
    }
  }
}

// Values written across many growths of the buffer come back in order.
TEST(LeWriter, GrowsWithoutLosingBytes) {
  Bytes out{0x01};
  LeWriter w(out);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    w.u32(i * 2654435761u);
    w.u16(static_cast<std::uint16_t>(i));
  }
  ASSERT_EQ(out.size(), 1u + 1000u * 6u);
  LeReader r(out);
  std::uint8_t first = 0;
  ASSERT_TRUE(r.u8(first));
  EXPECT_EQ(first, 0x01);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    std::uint32_t a = 0;
    std::uint16_t b = 0;
    ASSERT_TRUE(r.u32(a) && r.u16(b)) << i;
    EXPECT_EQ(a, i * 2654435761u);
    EXPECT_EQ(b, static_cast<std::uint16_t>(i));
  }
  EXPECT_TRUE(r.at_end());
}

TEST(ByteOrder, LoadsAndStoresAgreeWithTheWireOrder) {
  struct Case {
    std::uint32_t value;
    std::array<std::uint8_t, 4> le;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {1, {1, 0, 0, 0}},
      {0x01020304, {4, 3, 2, 1}},
      {0xfffffffe, {0xfe, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::array<std::uint8_t, 4> b{};
    store_le32(b.data(), c.value);
    EXPECT_EQ(b, c.le);
    EXPECT_EQ(load_le32(c.le.data()), c.value);
    std::array<std::uint8_t, 2> h{};
    const auto low = static_cast<std::uint16_t>(c.value);
    store_le16(h.data(), low);
    EXPECT_EQ(h[0], c.le[0]);
    EXPECT_EQ(h[1], c.le[1]);
    EXPECT_EQ(load_le16(h.data()), low);
    store_be16(h.data(), low);
    EXPECT_EQ(h[0], c.le[1]);
    EXPECT_EQ(h[1], c.le[0]);
    EXPECT_EQ(load_be16(h.data()), low);
  }
  // Unaligned addresses read and write the same bytes.
  std::array<std::uint8_t, 7> odd{0xee, 0x78, 0x56, 0x34, 0x12, 0xcd, 0xab};
  EXPECT_EQ(load_le32(odd.data() + 1), 0x12345678u);
  EXPECT_EQ(load_le16(odd.data() + 5), 0xabcdu);
  store_le32(odd.data() + 3, 0xa1b2c3d4);
  EXPECT_EQ(test::to_hex(odd), "ee7856d4c3b2a1");
}

// A read that does not fit answers false and leaves the reader where it was.
TEST(LeReader, ShortReadsTakeNothing) {
  const Bytes three{0x11, 0x22, 0x33};
  struct Case {
    const char* name;
    std::function<bool(LeReader&)> read;
    bool fits;
  } cases[] = {
      {"u8", [](LeReader& r) { std::uint8_t v; return r.u8(v); }, true},
      {"u16", [](LeReader& r) { std::uint16_t v; return r.u16(v); }, true},
      {"u32", [](LeReader& r) { std::uint32_t v; return r.u32(v); }, false},
      {"f32", [](LeReader& r) { float v; return r.f32(v); }, false},
      {"take 3",
       [](LeReader& r) {
         std::span<const std::uint8_t> s;
         return r.take(3, s);
       },
       true},
      {"take 4",
       [](LeReader& r) {
         std::span<const std::uint8_t> s;
         return r.take(4, s);
       },
       false},
      {"take max",
       [](LeReader& r) {
         std::span<const std::uint8_t> s;
         return r.take(std::numeric_limits<std::size_t>::max(), s);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeReader r(three);
    EXPECT_EQ(c.read(r), c.fits);
    if (!c.fits) {
      EXPECT_EQ(r.remaining(), 3u);
    }
  }

  LeReader r(three);
  std::uint16_t v16 = 0;
  ASSERT_TRUE(r.u16(v16));
  EXPECT_EQ(v16, 0x2211);
  std::uint16_t again = 0xdead;
  EXPECT_FALSE(r.u16(again));
  EXPECT_EQ(again, 0xdead);
  EXPECT_EQ(r.rest().size(), 1u);
  r.skip(5);
  EXPECT_TRUE(r.at_end());
  std::uint8_t v8 = 0;
  EXPECT_FALSE(r.u8(v8));
}

}  // namespace
}  // namespace vendaro::net
