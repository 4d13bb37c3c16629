#include "audio/wire/datagram.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/hex.h"

namespace vendaro::audio {
namespace {

SessionKey key_of(std::uint8_t b) {
  SessionKey k{};
  k.fill(b);
  return k;
}

std::vector<std::uint8_t> seal(const SessionKey& key, std::uint32_t id, std::uint32_t seq,
                               PayloadKind kind, std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> out(DATAGRAM_HEADER_BYTES + payload.size() + TAG_BYTES);
  auto n = seal_audio_datagram(key, id, seq, kind, payload, out);
  EXPECT_TRUE(n);
  EXPECT_EQ(*n, out.size());
  return out;
}

TEST(Datagram, LayoutAndRoundTrip) {
  const auto key = key_of(3);
  std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
  auto d = seal(key, 0x01020304, 5, PayloadKind::Opus, payload);
  EXPECT_EQ(vendaro::test::to_hex(std::span(d).first(14)),
            "56444e43"
            "03"
            "01"
            "04030201"
            "05000000");
  ASSERT_EQ(d.size(), 14u + 5 + 16);

  auto h = parse_datagram_header(d);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, PayloadKind::Opus);
  EXPECT_EQ(h->stream_id, 0x01020304u);
  EXPECT_EQ(h->sequence, 5u);

  std::vector<std::uint8_t> out(d.size());
  auto opened = open_audio_datagram(key, d, out);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), payload);
}

TEST(Datagram, OpensInPlace) {
  const auto key = key_of(9);
  auto d = seal(key, 7, 8, PayloadKind::PcmMono, {9, 8, 7, 6});
  auto opened = open_audio_datagram(key, d, std::span(d).subspan(DATAGRAM_HEADER_BYTES));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->data(), d.data() + DATAGRAM_HEADER_BYTES);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()),
            (std::vector<std::uint8_t>{9, 8, 7, 6}));
}

TEST(Datagram, NonceFromStreamIdAndSequence) {
  EXPECT_EQ(vendaro::test::to_hex(datagram_nonce(0x01020304, 5)), "040302010500000000000000");
}

TEST(Datagram, HeaderChecksDropSilently) {
  const auto key = key_of(1);
  auto good = seal(key, 42, 1, PayloadKind::PcmStereo, {0, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"13 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 13)},
      {"magic", with(0, 'X')},
      {"version 2", with(4, 2)},
      {"version 4", with(4, 4)},
      {"kind 3", with(5, 3)},
      {"kind 255", with(5, 255)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_datagram_header(c.bytes)) << c.name;
}

TEST(Datagram, HeaderOnlyParsesButFailsAuthentication) {
  const auto key = key_of(1);
  auto good = seal(key, 42, 1, PayloadKind::Opus, {});
  EXPECT_EQ(good.size(), 30u);
  std::vector<std::uint8_t> header_only(good.begin(), good.begin() + 14);
  ASSERT_TRUE(parse_datagram_header(header_only));
  std::vector<std::uint8_t> out(64);
  EXPECT_FALSE(open_audio_datagram(key, header_only, out));
  // Fewer than 16 bytes after the header.
  std::vector<std::uint8_t> short_tag(good.begin(), good.begin() + 29);
  EXPECT_FALSE(open_audio_datagram(key, short_tag, out));
  // An empty payload seals and opens.
  auto opened = open_audio_datagram(key, good, out);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Datagram, AnyChangedByteFailsAuthentication) {
  const auto key = key_of(5);
  auto good = seal(key, 77, 1000, PayloadKind::Opus, {10, 20, 30, 40, 50, 60});
  std::vector<std::uint8_t> out(good.size());
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(open_audio_datagram(key, bad, out)) << "byte " << i;
  }
  // Changing the kind keeps the header valid but breaks authentication.
  auto kind_changed = good;
  kind_changed[5] = 2;
  EXPECT_TRUE(parse_datagram_header(kind_changed));
  EXPECT_FALSE(open_audio_datagram(key, kind_changed, out));
}

TEST(Datagram, CopiedIntoAnotherStreamFailsAuthentication) {
  const auto key_a = key_of(1);
  const auto key_b = key_of(2);
  auto d = seal(key_a, 100, 3, PayloadKind::Opus, {1, 2, 3});
  std::vector<std::uint8_t> out(d.size());
  // Stream B's id in the header, opened under B's key.
  auto moved = d;
  moved[6] = 200;
  moved[7] = moved[8] = moved[9] = 0;
  EXPECT_FALSE(open_audio_datagram(key_b, moved, out));
  EXPECT_FALSE(open_audio_datagram(key_b, d, out));
}

TEST(Datagram, SealRefusesTooSmallABuffer) {
  std::vector<std::uint8_t> payload(10);
  std::vector<std::uint8_t> out(14 + 10 + 15);
  auto r = seal_audio_datagram(key_of(1), 1, 1, PayloadKind::Opus, payload, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Encrypt failed");
}

TEST(Datagram, Sizes) {
  EXPECT_EQ(DATAGRAM_HEADER_BYTES + MAX_OPUS_PACKET_BYTES + TAG_BYTES, 1305u);
  EXPECT_EQ(DATAGRAM_HEADER_BYTES + 1920 + TAG_BYTES, 1950u);
  EXPECT_EQ(MAX_SEALED_PACKET_BYTES, 3870u);
  EXPECT_EQ(MAX_DATAGRAM_PAYLOAD_BYTES, 8162u);
}

}  // namespace
}  // namespace vendaro::audio
