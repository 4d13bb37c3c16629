#include "audio/dsp/codec.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "support/tone.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::audio {
namespace {

std::vector<float> tone(std::size_t frames, unsigned channels, double freq = 1000.0,
                        float amp = 0.5f, std::size_t offset = 0) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<float>(
        amp * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i + offset) / 48000.0));
    for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

using vendaro::testing::rms;

std::vector<std::uint8_t> bytes_of(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out;
  pcm_bytes_from_samples(samples, out);
  return out;
}

TEST(AudioEncoder, ChannelCountAndBitRate) {
  struct Case {
    unsigned requested;
    unsigned channels;
    std::int32_t bitrate;
  } cases[] = {{0, 1, 64'000}, {1, 1, 64'000}, {2, 2, 128'000}, {6, 2, 128'000}};
  for (const auto& c : cases) {
    AudioEncoder enc(c.requested);
    EXPECT_EQ(enc.channels(), c.channels) << c.requested;
    ASSERT_TRUE(enc.has_opus());
    EXPECT_EQ(enc.bitrate(), c.bitrate) << c.requested;
  }
}

TEST(AudioEncoder, PcmWithoutOpus) {
  auto mono = AudioEncoder::without_opus(1);
  std::vector<float> one(480, 1.0f);
  auto p = mono.encode(one);
  EXPECT_EQ(p.kind, PayloadKind::PcmMono);
  ASSERT_EQ(p.payload.size(), 1920u);
  EXPECT_EQ(p.payload[0], 0x00);
  EXPECT_EQ(p.payload[1], 0x00);
  EXPECT_EQ(p.payload[2], 0x80);
  EXPECT_EQ(p.payload[3], 0x3F);

  auto stereo = AudioEncoder::without_opus(2);
  std::vector<float> two(960, 0.25f);
  auto q = stereo.encode(two);
  EXPECT_EQ(q.kind, PayloadKind::PcmStereo);
  EXPECT_EQ(q.payload.size(), 3840u);
}

TEST(AudioEncoder, OnePacketThatFailsToEncodeGoesOutAsPcmAndOpusResumes) {
  AudioEncoder enc(2);
  auto bad = enc.encode(std::vector<float>(2 * 479, 0.1f));  // not an Opus frame size
  EXPECT_EQ(bad.kind, PayloadKind::PcmStereo);
  EXPECT_EQ(bad.payload.size(), 2u * 479 * 4);
  auto good = enc.encode(tone(480, 2));
  EXPECT_EQ(good.kind, PayloadKind::Opus);
  EXPECT_GT(good.payload.size(), 0u);
  EXPECT_LE(good.payload.size(), MAX_OPUS_PACKET_BYTES);
}

TEST(AudioCodec, OpusRoundTripKeepsTheTone) {
  AudioEncoder enc(2);
  AudioDecoder dec;
  Frame out{};
  std::vector<float> decoded;
  for (int i = 0; i < 20; ++i) {
    auto p = enc.encode(tone(480, 2, 1000.0, 0.5f, static_cast<std::size_t>(i) * 480));
    ASSERT_EQ(p.kind, PayloadKind::Opus);
    dec.decode(p.payload, out);
    if (i >= 5) decoded.insert(decoded.end(), out.begin(), out.end());
  }
  EXPECT_NEAR(rms(decoded), 0.5 / std::sqrt(2.0), 0.05);
}

TEST(AudioCodec, MonoOpusDecodesToTwoEqualChannels) {
  AudioEncoder enc(1);
  AudioDecoder dec;
  Frame out{};
  for (int i = 0; i < 5; ++i) {
    auto p = enc.encode(tone(480, 1, 440.0, 0.5f, static_cast<std::size_t>(i) * 480));
    dec.decode(p.payload, out);
  }
  EXPECT_GT(rms(out), 0.1);
  for (std::size_t i = 0; i < PACKET_FRAMES; ++i) EXPECT_EQ(out[2 * i], out[2 * i + 1]);
}

TEST(AudioDecoder, EmptyPacketConcealsWithOpusAndIsSilentWithout) {
  AudioEncoder enc(2);
  AudioDecoder dec;
  Frame out{};
  for (int i = 0; i < 5; ++i) {
    dec.decode(enc.encode(tone(480, 2, 1000.0, 0.5f, static_cast<std::size_t>(i) * 480)).payload,
               out);
  }
  dec.decode({}, out);
  EXPECT_GT(rms(out), 0.01) << "concealment continues the signal";

  auto none = AudioDecoder::without_opus();
  EXPECT_FALSE(none.has_opus());
  out.fill(1.0f);
  none.decode({}, out);
  EXPECT_EQ(rms(out), 0.0);
  out.fill(1.0f);
  none.decode(enc.encode(tone(480, 2)).payload, out);
  EXPECT_EQ(rms(out), 0.0);
}

TEST(AudioDecoder, PacketLongerThan10msIsADebugErrorAndSilence) {
  int err = 0;
  OpusEncoder* raw = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  auto pcm = tone(960, 2);
  std::vector<unsigned char> packet(1275);
  int n = opus_encode_float(raw, pcm.data(), 960, packet.data(), 1275);
  opus_encoder_destroy(raw);
  ASSERT_GT(n, 0);
  packet.resize(static_cast<std::size_t>(n));

  testing::LogCapture log("vendaro_lib::audio::codec");
  AudioDecoder dec;
  Frame out{};
  out.fill(1.0f);
  dec.decode(packet, out);
  EXPECT_EQ(rms(out), 0.0);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_EQ(lines[0].text, std::string("[CODEC] Opus decode error: opus_decode_float: ") +
                               opus_strerror(OPUS_BUFFER_TOO_SMALL));
}

TEST(AudioDecoder, GarbageNeverCrashes) {
  AudioDecoder dec;
  Frame out{};
  std::vector<std::uint8_t> junk(300);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t len : {1u, 2u, 3u, 50u, 300u}) {
    dec.decode(std::span(junk).first(len), out);
    for (float x : out) EXPECT_TRUE(std::isfinite(x));
  }
}

TEST(PcmPayload, MonoDoublesAndPads) {
  std::vector<float> s(480);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) / 480.0f;
  Frame out{};
  pcm_payload_to_frame(PayloadKind::PcmMono, bytes_of(s), out);
  for (std::size_t i = 0; i < 480; ++i) {
    EXPECT_EQ(out[2 * i], s[i]);
    EXPECT_EQ(out[2 * i + 1], s[i]);
  }

  std::vector<float> hundred(100, 0.5f);
  pcm_payload_to_frame(PayloadKind::PcmMono, bytes_of(hundred), out);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(out[i], 0.5f);
  for (std::size_t i = 200; i < 960; ++i) EXPECT_EQ(out[i], 0.0f);
}

TEST(PcmPayload, StereoIsCutOrSilentWhenNotWholeSamples) {
  std::vector<float> s(1000);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
  Frame out{};
  pcm_payload_to_frame(PayloadKind::PcmStereo, bytes_of(s), out);  // 4,000 bytes
  for (std::size_t i = 0; i < 960; ++i) EXPECT_EQ(out[i], static_cast<float>(i));

  std::vector<std::uint8_t> odd(1922, 0x3F);
  out.fill(1.0f);
  pcm_payload_to_frame(PayloadKind::PcmStereo, odd, out);
  for (float x : out) EXPECT_EQ(x, 0.0f);

  out.fill(1.0f);
  pcm_payload_to_frame(PayloadKind::PcmMono, {}, out);
  for (float x : out) EXPECT_EQ(x, 0.0f);
}

TEST(PcmPayload, BytesOfSamples) {
  std::vector<std::uint8_t> out;
  pcm_bytes_from_samples(std::vector<float>{1.0f, -2.0f}, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  std::vector<float> dup;
  duplicate_mono_to_stereo(std::vector<float>{0.1f, 0.2f}, dup);
  EXPECT_EQ(dup, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f}));
}

TEST(PayloadKind, FromByte) {
  EXPECT_EQ(payload_kind_from_byte(0), PayloadKind::PcmMono);
  EXPECT_EQ(payload_kind_from_byte(1), PayloadKind::Opus);
  EXPECT_EQ(payload_kind_from_byte(2), PayloadKind::PcmStereo);
  EXPECT_FALSE(payload_kind_from_byte(3));
}

}  // namespace
}  // namespace vendaro::audio

namespace vendaro::audio {
namespace {

TEST(PcmPayload, HostileSamplesCannotPoisonTheMix) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> s = {
      std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, -1e30f, 1.2f, -0.5f};
  Frame out{};
  pcm_payload_to_frame(PayloadKind::PcmStereo, bytes_of(s), out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], PCM_SAMPLE_LIMIT);
  EXPECT_EQ(out[4], -PCM_SAMPLE_LIMIT);
  EXPECT_EQ(out[5], 1.2f);  // louder than full scale is still sound, kept for the mixer's clamp
  EXPECT_EQ(out[6], -0.5f);
  pcm_payload_to_frame(PayloadKind::PcmMono, bytes_of(s), out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[7], PCM_SAMPLE_LIMIT);
}

}  // namespace
}  // namespace vendaro::audio
