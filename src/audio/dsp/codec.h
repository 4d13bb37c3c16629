#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace vendaro::audio {

inline constexpr std::uint32_t AUDIO_SAMPLE_RATE = 48'000;
inline constexpr std::size_t PACKET_FRAMES = 480;
// One decoded frame: 480 stereo frames, left and right interleaved.
inline constexpr std::size_t FRAME_SAMPLES = 2 * PACKET_FRAMES;
inline constexpr std::size_t MAX_OPUS_PACKET_BYTES = 1'275;
// The largest payload a full packet produces (stereo PCM).
inline constexpr std::size_t MAX_PACKET_PAYLOAD_BYTES = FRAME_SAMPLES * 4;

using Frame = std::array<float, FRAME_SAMPLES>;

// Received PCM samples are held within this magnitude (non-finite ones play as 0).
inline constexpr float PCM_SAMPLE_LIMIT = 65'536.0f;

// How a payload is coded; one byte in the datagram header.
enum class PayloadKind : std::uint8_t { PcmMono = 0, Opus = 1, PcmStereo = 2 };

// The kind named by a header byte, none for any other value.
std::optional<PayloadKind> payload_kind_from_byte(std::uint8_t b);

struct EncodedPacket {
  PayloadKind kind;
  // Borrows the encoder's buffer; valid until the next encode.
  std::span<const std::uint8_t> payload;
};

// One sender capture session's encoder: Opus at 48 kHz, restricted low delay, 64 kbit/s mono or
// 128 kbit/s stereo; raw f32 PCM whenever no Opus encoder exists or a packet fails to encode.
// Not thread-safe; used under the capture state's lock. Encoding a packet allocates nothing.
class AudioEncoder {
 public:
  // 0 or 1 requested channels give a mono encoder, 2 or more a stereo one. Never fails: without
  // an Opus encoder it logs one warning and sends PCM.
  explicit AudioEncoder(unsigned requested_channels);
  // An encoder that has no Opus encoder, as when making one failed.
  static AudioEncoder without_opus(unsigned requested_channels);
  ~AudioEncoder();
  AudioEncoder(AudioEncoder&& o) noexcept;
  AudioEncoder& operator=(AudioEncoder&& o) noexcept;
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  unsigned channels() const { return channels_; }
  bool has_opus() const { return opus_ != nullptr; }
  // The bit rate the Opus encoder reports, none without one.
  std::optional<std::int32_t> bitrate() const;

  // Encodes one packet: 480 frames of `channels()` interleaved samples.
  EncodedPacket encode(std::span<const float> samples);

 private:
  struct NoOpus {};
  AudioEncoder(unsigned requested_channels, NoOpus);

  unsigned channels_;
  OpusEncoder* opus_ = nullptr;
  std::vector<std::uint8_t> buffer_;
};

// One inbound stream's decoder: Opus, 48 kHz, always two channels. Not thread-safe; used under
// its stream playout's lock. Decoding allocates nothing.
class AudioDecoder {
 public:
  AudioDecoder();
  static AudioDecoder without_opus();
  ~AudioDecoder();
  AudioDecoder(AudioDecoder&& o) noexcept;
  AudioDecoder& operator=(AudioDecoder&& o) noexcept;
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  bool has_opus() const { return opus_ != nullptr; }

  // Decodes one Opus packet into `out`; an empty packet conceals one lost packet. Failures and a
  // missing decoder give silence.
  void decode(std::span<const std::uint8_t> packet, Frame& out);

 private:
  struct NoOpus {};
  explicit AudioDecoder(NoOpus) {}
  OpusDecoder* opus_ = nullptr;
};

// Appends the samples as little-endian f32 bytes.
void pcm_bytes_from_samples(std::span<const float> samples, std::vector<std::uint8_t>& out);
// Appends every sample twice (left = right).
void duplicate_mono_to_stereo(std::span<const float> samples, std::vector<float>& out);
// A PCM payload as one frame: kind 0 doubled to stereo, any kind but 0 read as kind 2; cut or
// padded with zeros to 960 floats; a payload that is empty or not whole samples is silence.
// Samples that are not finite become 0 and magnitudes are held to PCM_SAMPLE_LIMIT.
void pcm_payload_to_frame(PayloadKind kind, std::span<const std::uint8_t> payload, Frame& out);

}  // namespace vendaro::audio
