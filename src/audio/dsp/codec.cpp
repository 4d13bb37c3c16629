#include "audio/dsp/codec.h"

#include <opus/opus.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "net/byte_order.h"

namespace vendaro::audio {
namespace {

auto& codec_log() {
  static auto log = core::logger("vendaro_lib::audio::codec");
  return log;
}

// A PCM sample from the network: anything that is not a finite number plays as silence, and the
// magnitude is held to PCM_SAMPLE_LIMIT, so interpolation and mixing can never overflow to a
// value that would poison a whole device's mix.
float sanitize_sample(float s) {
  if (!std::isfinite(s)) return 0.0f;
  return std::clamp(s, -PCM_SAMPLE_LIMIT, PCM_SAMPLE_LIMIT);
}

}  // namespace

std::optional<PayloadKind> payload_kind_from_byte(std::uint8_t b) {
  if (b > 2) return std::nullopt;
  return static_cast<PayloadKind>(b);
}

AudioEncoder::AudioEncoder(unsigned requested_channels, NoOpus)
    : channels_(requested_channels >= 2 ? 2 : 1) {
  buffer_.reserve(std::max(MAX_OPUS_PACKET_BYTES, MAX_PACKET_PAYLOAD_BYTES));
}

AudioEncoder::AudioEncoder(unsigned requested_channels)
    : AudioEncoder(requested_channels, NoOpus{}) {
  int err = OPUS_OK;
  OpusEncoder* enc =
      opus_encoder_create(static_cast<opus_int32>(AUDIO_SAMPLE_RATE), static_cast<int>(channels_),
                          OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (enc != nullptr && err == OPUS_OK) {
    opus_int32 rate = channels_ == 2 ? 128'000 : 64'000;
    if (opus_encoder_ctl(enc, OPUS_SET_BITRATE(rate)) == OPUS_OK) {
      opus_ = enc;
    } else {
      opus_encoder_destroy(enc);
    }
  } else if (enc != nullptr) {
    opus_encoder_destroy(enc);
  }
  if (opus_ == nullptr) codec_log()->warn("[CODEC] Opus encoder unavailable, falling back to PCM");
}

AudioEncoder AudioEncoder::without_opus(unsigned requested_channels) {
  return AudioEncoder(requested_channels, NoOpus{});
}

AudioEncoder::~AudioEncoder() {
  if (opus_ != nullptr) opus_encoder_destroy(opus_);
}

AudioEncoder::AudioEncoder(AudioEncoder&& o) noexcept
    : channels_(o.channels_),
      opus_(std::exchange(o.opus_, nullptr)),
      buffer_(std::move(o.buffer_)) {}

AudioEncoder& AudioEncoder::operator=(AudioEncoder&& o) noexcept {
  if (this != &o) {
    if (opus_ != nullptr) opus_encoder_destroy(opus_);
    channels_ = o.channels_;
    opus_ = std::exchange(o.opus_, nullptr);
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

std::optional<std::int32_t> AudioEncoder::bitrate() const {
  if (opus_ == nullptr) return std::nullopt;
  opus_int32 rate = 0;
  if (opus_encoder_ctl(opus_, OPUS_GET_BITRATE(&rate)) != OPUS_OK) return std::nullopt;
  return rate;
}

EncodedPacket AudioEncoder::encode(std::span<const float> samples) {
  if (opus_ != nullptr) {
    buffer_.resize(MAX_OPUS_PACKET_BYTES);
    int frame_size = static_cast<int>(samples.size() / channels_);
    opus_int32 n = opus_encode_float(opus_, samples.data(), frame_size, buffer_.data(),
                                     static_cast<opus_int32>(MAX_OPUS_PACKET_BYTES));
    if (n >= 0) {
      buffer_.resize(static_cast<std::size_t>(n));
      return {PayloadKind::Opus, buffer_};
    }
  }
  buffer_.clear();
  pcm_bytes_from_samples(samples, buffer_);
  return {channels_ == 2 ? PayloadKind::PcmStereo : PayloadKind::PcmMono, buffer_};
}

AudioDecoder::AudioDecoder() {
  int err = OPUS_OK;
  OpusDecoder* dec = opus_decoder_create(static_cast<opus_int32>(AUDIO_SAMPLE_RATE), 2, &err);
  if (dec != nullptr && err == OPUS_OK) {
    opus_ = dec;
  } else if (dec != nullptr) {
    opus_decoder_destroy(dec);
  }
}

AudioDecoder AudioDecoder::without_opus() {
  return AudioDecoder(NoOpus{});
}

AudioDecoder::~AudioDecoder() {
  if (opus_ != nullptr) opus_decoder_destroy(opus_);
}

AudioDecoder::AudioDecoder(AudioDecoder&& o) noexcept : opus_(std::exchange(o.opus_, nullptr)) {}

AudioDecoder& AudioDecoder::operator=(AudioDecoder&& o) noexcept {
  if (this != &o) {
    if (opus_ != nullptr) opus_decoder_destroy(opus_);
    opus_ = std::exchange(o.opus_, nullptr);
  }
  return *this;
}

void AudioDecoder::decode(std::span<const std::uint8_t> packet, Frame& out) {
  out.fill(0.0f);
  if (opus_ == nullptr) return;
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  int n = opus_decode_float(opus_, data, static_cast<opus_int32>(packet.size()), out.data(),
                            static_cast<int>(PACKET_FRAMES), 0);
  if (n < 0) {
    out.fill(0.0f);
    codec_log()->debug("[CODEC] Opus decode error: opus_decode_float: {}", opus_strerror(n));
    return;
  }
  std::fill(out.begin() + std::min<std::size_t>(2 * static_cast<std::size_t>(n), out.size()),
            out.end(), 0.0f);
}

void pcm_bytes_from_samples(std::span<const float> samples, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  out.resize(at + samples.size() * 4);
  std::uint8_t* p = out.data() + at;
  for (float s : samples) {
    auto v = std::bit_cast<std::uint32_t>(s);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
    p += 4;
  }
}

void duplicate_mono_to_stereo(std::span<const float> samples, std::vector<float>& out) {
  for (float s : samples) {
    out.push_back(s);
    out.push_back(s);
  }
}

void pcm_payload_to_frame(PayloadKind kind, std::span<const std::uint8_t> payload, Frame& out) {
  out.fill(0.0f);
  if (payload.empty() || payload.size() % 4 != 0) return;
  std::size_t samples = payload.size() / 4;
  const std::uint8_t* p = payload.data();
  if (kind == PayloadKind::PcmMono) {
    std::size_t n = std::min(samples, FRAME_SAMPLES / 2);
    for (std::size_t i = 0; i < n; ++i) {
      float s = sanitize_sample(std::bit_cast<float>(net::load_le32(p + 4 * i)));
      out[2 * i] = s;
      out[2 * i + 1] = s;
    }
  } else {
    std::size_t n = std::min(samples, FRAME_SAMPLES);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = sanitize_sample(std::bit_cast<float>(net::load_le32(p + 4 * i)));
    }
  }
}

}  // namespace vendaro::audio
