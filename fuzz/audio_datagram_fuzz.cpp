// Audio datagrams come from anyone on the LAN. Mode 0 feeds raw bytes through the receiving
// side's checks (they must never open without the key); mode 1 seals the bytes first, so that
// authenticated but arbitrary payloads reach the jitter buffer and the decoders.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio/playout/stream_playout.h"
#include "audio/wire/datagram.h"

using namespace vendaro::audio;

namespace {

SessionKey fuzz_key() {
  SessionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

StreamPlayout& playout() {
  static StreamPlayout p;
  return p;
}

std::chrono::nanoseconds& now() {
  static std::chrono::nanoseconds t{std::chrono::seconds(10)};
  return t;
}

void deliver(std::span<std::uint8_t> datagram, std::uint8_t timing) {
  const SessionKey key = fuzz_key();
  auto header = parse_datagram_header(datagram);
  if (!header) return;
  auto payload = open_audio_datagram(key, datagram, datagram.subspan(DATAGRAM_HEADER_BYTES));
  if (!payload) return;
  if (payload->size() > MAX_DATAGRAM_PAYLOAD_BYTES) std::abort();
  auto& p = playout();
  now() += std::chrono::milliseconds(timing % 40);
  p.push_packet(header->sequence, header->kind, *payload, StreamPlayout::TimePoint(now()));
  for (int i = 0; i < (timing >> 6); ++i) {
    const Frame& f = p.pull_frame(StreamPlayout::TimePoint(now()));
    for (float x : f) {
      if (x != x) std::abort();  // a decoder must never hand out NaN
    }
  }
  if (timing == 0xFF && p.cursor()) p.trim_to_target(*p.cursor());
  if (p.target_packets() < MIN_TARGET_PACKETS || p.target_packets() > MAX_TARGET_PACKETS) {
    std::abort();
  }
  if (p.queued_packets() > MAX_QUEUED_PACKETS) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > DATAGRAM_RECEIVE_BYTES) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t timing = data[1];
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  std::vector<std::uint8_t> buf(DATAGRAM_RECEIVE_BYTES);

  if ((mode & 1) == 0) {
    std::copy(rest.begin(), rest.end(), buf.begin());
    auto datagram = std::span(buf).first(rest.size());
    auto header = parse_datagram_header(datagram);
    if (header) {
      std::vector<std::uint8_t> out(DATAGRAM_RECEIVE_BYTES);
      if (open_audio_datagram(fuzz_key(), datagram, out)) std::abort();  // forged
    }
    deliver(datagram, timing);
    return 0;
  }

  // Authenticated: kind byte, 4 sequence bytes, then the payload.
  if (rest.size() < 5) return 0;
  auto kind = payload_kind_from_byte(rest[0] % 3);
  const std::uint32_t seq =
      rest[1] | rest[2] << 8 | rest[3] << 16 | static_cast<std::uint32_t>(rest[4]) << 24;
  auto payload = rest.subspan(5);
  if (payload.size() > MAX_DATAGRAM_PAYLOAD_BYTES) return 0;
  auto n = seal_audio_datagram(fuzz_key(), 1, seq, *kind, payload, buf);
  if (!n) std::abort();
  deliver(std::span(buf).first(*n), timing);
  return 0;
}
