#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "audio/dsp/codec.h"
#include "audio/wire/crypto.h"

namespace vendaro::audio {

inline constexpr std::uint16_t AUDIO_UDP_PORT = 45678;
inline constexpr std::array<std::uint8_t, 4> DATAGRAM_MAGIC = {'V', 'D', 'N', 'C'};
inline constexpr std::size_t DATAGRAM_HEADER_BYTES = 14;
// The receiving side reads datagrams into a buffer of this size.
inline constexpr std::size_t DATAGRAM_RECEIVE_BYTES = 8'192;
// The largest payload a received datagram can carry.
inline constexpr std::size_t MAX_DATAGRAM_PAYLOAD_BYTES =
    DATAGRAM_RECEIVE_BYTES - DATAGRAM_HEADER_BYTES - TAG_BYTES;
// Room for the datagram of any packet the encoder makes (a full stereo PCM packet: 3,870 bytes).
inline constexpr std::size_t MAX_SEALED_PACKET_BYTES =
    DATAGRAM_HEADER_BYTES + MAX_PACKET_PAYLOAD_BYTES + TAG_BYTES;

struct DatagramHeader {
  PayloadKind kind;
  std::uint32_t stream_id;
  std::uint32_t sequence;
};

// The nonce of a datagram: stream id, sequence number (both little-endian), four zero bytes.
Nonce datagram_nonce(std::uint32_t stream_id, std::uint32_t sequence);

// Seals one payload into `out` (needs 14 + payload + 16 bytes) and returns the datagram's
// length. Error: "Encrypt failed". Allocates nothing.
tl::expected<std::size_t, std::string> seal_audio_datagram(const SessionKey& key,
                                                           std::uint32_t stream_id,
                                                           std::uint32_t sequence, PayloadKind kind,
                                                           std::span<const std::uint8_t> payload,
                                                           std::span<std::uint8_t> out);

// The clear header checks of a received datagram: at least 14 bytes, "VDNC", version 3 and a
// known kind. None means the datagram is dropped silently.
std::optional<DatagramHeader> parse_datagram_header(std::span<const std::uint8_t> datagram);

// Opens the sealed part of a datagram whose header passed `parse_datagram_header`, under the
// stream's key, into `out` (datagram.size() - 30 bytes; `out` may start at datagram.data() + 14
// to open in place). Returns the payload, or none when it does not authenticate (including a
// sealed part shorter than the tag): the datagram is then dropped as unauthenticated.
std::optional<std::span<const std::uint8_t>> open_audio_datagram(
    const SessionKey& key, std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);

}  // namespace vendaro::audio
