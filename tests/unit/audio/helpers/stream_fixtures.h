#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "audio/dsp/codec.h"
#include "audio/endpoints/receiver_hub.h"
#include "audio/playout/stream_playout.h"
#include "audio/wire/datagram.h"
#include "support/loopback.h"

namespace vendaro::audio::test {

// A stereo PCM payload with every left sample `left` and every right sample `right`.
inline std::vector<std::uint8_t> level_payload(float left, float right) {
  std::vector<float> s(FRAME_SAMPLES);
  for (std::size_t f = 0; f < PACKET_FRAMES; ++f) {
    s[2 * f] = left;
    s[2 * f + 1] = right;
  }
  std::vector<std::uint8_t> out;
  pcm_bytes_from_samples(s, out);
  return out;
}

inline std::vector<std::uint8_t> sealed(const SessionKey& key, std::uint32_t stream_id,
                                        std::uint32_t seq, PayloadKind kind,
                                        std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(DATAGRAM_HEADER_BYTES + payload.size() + TAG_BYTES);
  auto n = seal_audio_datagram(key, stream_id, seq, kind, payload, out);
  if (!n) throw std::runtime_error(n.error());
  out.resize(*n);
  return out;
}

inline SessionKey key_of(std::uint8_t b) {
  SessionKey k{};
  k.fill(b);
  return k;
}

// An entry as the admission makes it, put straight into the table (no thread, no link).
inline SharedPlayout insert_stream(HubShared& hub, std::uint32_t id, const std::string& destination,
                                   const SessionKey& key, std::string peer_ip = "127.0.0.1") {
  auto playout = std::make_shared<core::Guarded<StreamPlayout>>(AudioDecoder::without_opus());
  InboundStreamEntry e;
  e.destination_id = destination;
  e.peer_ip = std::move(peer_ip);
  e.playout = playout;
  e.stop_flag = std::make_shared<std::atomic<bool>>(false);
  e.session_key = key;
  (*hub.streams.lock())->emplace(id, std::move(e));
  return playout;
}

using vendaro::testing::can_bind;

}  // namespace vendaro::audio::test
