#include "input/wire/protocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vendaro::input {
namespace {

using Bytes = std::vector<std::uint8_t>;
using M = InputMessage;

Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Example {
  const char* name;
  InputMessage msg;
  const char* bytes;
};

TEST(InputProtocol, WorkedExamplesRoundTripByteForByte) {
  const std::vector<Example> examples = {
      {"motion", M::PointerMotion{1.5f, -2.0f}, "03 00 00 c0 3f 00 00 00 c0"},
      {"key", M::Key{30, true}, "06 1e 00 01"},
      {"text", M::Text{"abc"}, "07 03 00 61 62 63"},
      {"hello", M::Hello{2, "desk"}, "00 02 04 00 64 65 73 6b"},
      {"pending", M::PairingPending{123456}, "0a 40 e2 01 00"},
      {"chunk", M::ClipboardChunk{7, 0, 5, {'h', 'e', 'l', 'l', 'o'}},
       "0e 07 00 00 00 00 05 00 00 00 05 00 68 65 6c 6c 6f"},
  };
  for (const auto& ex : examples) {
    SCOPED_TRACE(ex.name);
    EXPECT_EQ(ex.msg.encode(), hex(ex.bytes));
    auto back = InputMessage::decode(hex(ex.bytes));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ex.msg);
    EXPECT_EQ(back->encode(), hex(ex.bytes));
  }
}

TEST(InputProtocol, EveryKindRoundTripsWithItsTag) {
  const std::vector<InputMessage> all = {
      M::Hello{2, "Desk PC"},
      M::TakeControl{},
      M::ReleaseControl{},
      M::PointerMotion{-0.25f, 1e30f},
      M::MouseButton{272, false},
      M::Scroll{0, -120},
      M::Key{65535, false},
      M::Text{"h\xC3\xA9llo \xF0\x9F\x98\x80"},
      M::Ping{},
      M::Pong{},
      M::PairingPending{999999},
      M::PairingAccepted{},
      M::PairingDeclined{},
      M::ControlTakenBack{},
      M::ClipboardChunk{0xFFFFFFFF, 1, 0xFFFFFFFF, Bytes(1000, 0xAB)},
  };
  ASSERT_EQ(all.size(), 15u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    auto bytes = all[i].encode();
    EXPECT_EQ(bytes[0], i);
    auto back = InputMessage::decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all[i]);
  }
}

TEST(InputProtocol, EncodedLengthsMatchTheTable) {
  EXPECT_EQ(M(M::Hello{2, "abc"}).encode().size(), 4u + 3);
  EXPECT_EQ(M(M::TakeControl{}).encode().size(), 1u);
  EXPECT_EQ(M(M::PointerMotion{}).encode().size(), 9u);
  EXPECT_EQ(M(M::MouseButton{}).encode().size(), 4u);
  EXPECT_EQ(M(M::Text{"abcd"}).encode().size(), 3u + 4);
  EXPECT_EQ(M(M::PairingPending{}).encode().size(), 5u);
  EXPECT_EQ(M(M::ClipboardChunk{1, 0, 2, Bytes(2)}).encode().size(), 12u + 2);
}

TEST(InputProtocol, TextIsCutAtTheLimitOnACharacterBoundary) {
  auto ascii = M(M::Text{std::string(5000, 'a')}).encode();
  EXPECT_EQ(ascii[1] | (ascii[2] << 8), 4096);
  EXPECT_EQ(ascii.size(), 3u + 4096);

  // 4095 ASCII bytes then a two-byte character: byte 4096 falls inside it.
  std::string text = std::string(4095, 'a') + "\xC3\xA9" + "zz";
  auto cut = M(M::Text{text}).encode();
  EXPECT_EQ(cut[1] | (cut[2] << 8), 4095);
  auto back = InputMessage::decode(cut);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get_if<M::Text>()->text, std::string(4095, 'a'));
}

TEST(InputProtocol, HelloNameIsCutTo255BytesOrFewer) {
  auto plain = M(M::Hello{2, std::string(300, 'n')}).encode();
  EXPECT_EQ(plain[2] | (plain[3] << 8), 255);
  std::string three_byte;  // 100 x U+20AC: 300 bytes, a boundary every 3
  for (int i = 0; i < 100; ++i) three_byte += "\xE2\x82\xAC";
  auto cut = M(M::Hello{2, three_byte}).encode();
  EXPECT_EQ(cut[2] | (cut[3] << 8), 255);  // 255 = 85 * 3
  std::string four_byte;
  for (int i = 0; i < 80; ++i) four_byte += "\xF0\x9F\x98\x80";
  auto cut4 = M(M::Hello{2, four_byte}).encode();
  EXPECT_EQ(cut4[2] | (cut4[3] << 8), 252);
  EXPECT_TRUE(InputMessage::decode(cut4).has_value());
}

TEST(InputProtocol, ClipboardDataIsCutToItsLimitWithTotalUnchanged) {
  auto bytes = M(M::ClipboardChunk{3, 0, 40000, Bytes(40000, 7)}).encode();
  ASSERT_EQ(bytes.size(), 12u + 32768);
  EXPECT_EQ(bytes[10] | (bytes[11] << 8), 32768);
  auto back = InputMessage::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get_if<M::ClipboardChunk>()->total, 40000u);
  EXPECT_EQ(back->get_if<M::ClipboardChunk>()->data.size(), 32768u);
  EXPECT_EQ(bytes.size(), MAX_ENCODED_MESSAGE);
}

TEST(InputProtocol, InvalidUtf8GivenToTheEncoderIsRepairedNotSentBroken) {
  auto bytes = M(M::Hello{2,
                          "ab\xFF"
                          "c"})
                   .encode();
  auto back = InputMessage::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get_if<M::Hello>()->name,
            "ab\xEF\xBF\xBD"
            "c");
}

Bytes motion_with(float dx, float dy, std::uint8_t tag = 3) {
  Bytes b{tag};
  for (float v : {dx, dy}) {
    auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return b;
}

TEST(InputProtocol, DecoderRefusesMalformedInput) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"unknown tag 15", hex("0f")},
      {"unknown tag 255", hex("ff")},
      {"ping with trailing byte", hex("08 00")},
      {"key of five bytes", hex("06 1e 00 01 00")},
      {"key too short", hex("06 1e 00")},
      {"motion too short", hex("03 00 00 c0 3f 00 00 00")},
      {"pending too short", hex("0a 40 e2 01")},
      {"text count past end", hex("07 05 00 61 62")},
      {"text invalid utf8", hex("07 02 00 c3 28")},
      {"text overlong", hex("07 02 00 c0 af")},
      {"text surrogate", hex("07 03 00 ed a0 80")},
      {"text above U+10FFFF", hex("07 04 00 f4 90 80 80")},
      {"text without count", hex("07 01")},
      {"hello without version", hex("00")},
      {"hello without name", hex("00 02")},
      {"hello name past end", hex("00 02 05 00 64")},
      {"hello trailing", hex("00 02 00 00 00")},
      {"chunk header short", hex("0e 07 00 00 00 00 05 00 00 00 05")},
      {"chunk data short", hex("0e 07 00 00 00 00 05 00 00 00 05 00 68 65")},
      {"chunk trailing", hex("0e 07 00 00 00 00 05 00 00 00 01 00 68 65")},
      {"motion dx nan", motion_with(nan, 0)},
      {"motion dx +inf", motion_with(inf, 0)},
      {"motion dy -inf", motion_with(0, -inf)},
      {"motion dy nan", motion_with(0, nan)},
      {"scroll dx nan", motion_with(nan, 0, 5)},
      {"scroll dy inf", motion_with(0, inf, 5)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(InputMessage::decode(c.bytes).has_value()) << c.name;
  }
}

TEST(InputProtocol, DecoderAcceptsWhatOnlyLaterLayersJudge) {
  auto key = InputMessage::decode(hex("06 1e 00 02"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, M(M::Key{30, true}));

  auto hello = InputMessage::decode(hex("00 03 00 00"));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->get_if<M::Hello>()->version, 3);

  auto chunk = InputMessage::decode(hex("0e 01 00 00 00 09 00 00 00 00 00 00"));
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->get_if<M::ClipboardChunk>()->kind, 9);

  // A data count above what our encoder writes still fits the u16 field.
  Bytes big = hex("0e 01 00 00 00 00 00 00 00 00 ff ff");
  big.resize(big.size() + 0xFFFF, 0x20);
  EXPECT_TRUE(InputMessage::decode(big).has_value());
}

TEST(InputProtocol, NonFiniteMotionIsWrittenAsGivenAndRefusedOnReceipt) {
  auto bytes = M(M::PointerMotion{std::numeric_limits<float>::infinity(), 0}).encode();
  EXPECT_EQ(bytes.size(), 9u);
  EXPECT_FALSE(InputMessage::decode(bytes).has_value());
}

TEST(InputProtocol, ShortStringHelpers) {
  Bytes out;
  put_short_string(out, "", 10);
  EXPECT_EQ(out, hex("00 00"));
  out.clear();
  put_short_string(out, "abcdef", 3);
  EXPECT_EQ(out, hex("03 00 61 62 63"));

  Bytes in = hex("02 00 68 69 ff");
  std::span<const std::uint8_t> cursor(in);
  auto s = get_short_string(cursor);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "hi");
  EXPECT_EQ(cursor.size(), 1u);

  Bytes short_count = hex("01");
  std::span<const std::uint8_t> c2(short_count);
  EXPECT_FALSE(get_short_string(c2).has_value());
  EXPECT_EQ(c2.size(), 1u);
}

}  // namespace
}  // namespace vendaro::input
