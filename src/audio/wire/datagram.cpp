#include "audio/wire/datagram.h"

#include <algorithm>

#include "net/byte_order.h"

namespace vendaro::audio {

Nonce datagram_nonce(std::uint32_t stream_id, std::uint32_t sequence) {
  Nonce n{};
  net::store_le32(n.data(), stream_id);
  net::store_le32(n.data() + 4, sequence);
  return n;
}

tl::expected<std::size_t, std::string> seal_audio_datagram(const SessionKey& key,
                                                           std::uint32_t stream_id,
                                                           std::uint32_t sequence, PayloadKind kind,
                                                           std::span<const std::uint8_t> payload,
                                                           std::span<std::uint8_t> out) {
  const std::size_t total = DATAGRAM_HEADER_BYTES + payload.size() + TAG_BYTES;
  if (out.size() < total) return tl::unexpected(std::string("Encrypt failed"));
  std::copy(DATAGRAM_MAGIC.begin(), DATAGRAM_MAGIC.end(), out.begin());
  out[4] = AUDIO_PROTOCOL_VERSION;
  out[5] = static_cast<std::uint8_t>(kind);
  net::store_le32(out.data() + 6, stream_id);
  net::store_le32(out.data() + 10, sequence);
  const Nonce nonce = datagram_nonce(stream_id, sequence);
  if (!aead_seal(key, nonce, out.first(DATAGRAM_HEADER_BYTES), payload,
                 out.subspan(DATAGRAM_HEADER_BYTES))) {
    return tl::unexpected(std::string("Encrypt failed"));
  }
  return total;
}

std::optional<DatagramHeader> parse_datagram_header(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < DATAGRAM_HEADER_BYTES) return std::nullopt;
  if (!std::equal(DATAGRAM_MAGIC.begin(), DATAGRAM_MAGIC.end(), datagram.begin())) {
    return std::nullopt;
  }
  if (datagram[4] != AUDIO_PROTOCOL_VERSION) return std::nullopt;
  auto kind = payload_kind_from_byte(datagram[5]);
  if (!kind) return std::nullopt;
  return DatagramHeader{*kind, net::load_le32(datagram.data() + 6),
                        net::load_le32(datagram.data() + 10)};
}

std::optional<std::span<const std::uint8_t>> open_audio_datagram(
    const SessionKey& key, std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  if (datagram.size() < DATAGRAM_HEADER_BYTES + TAG_BYTES) return std::nullopt;
  const auto sealed = datagram.subspan(DATAGRAM_HEADER_BYTES);
  const std::size_t n = sealed.size() - TAG_BYTES;
  if (out.size() < n) return std::nullopt;
  const Nonce nonce =
      datagram_nonce(net::load_le32(datagram.data() + 6), net::load_le32(datagram.data() + 10));
  if (!aead_open(key, nonce, datagram.first(DATAGRAM_HEADER_BYTES), sealed, out)) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(out.data(), n);
}

}  // namespace vendaro::audio
