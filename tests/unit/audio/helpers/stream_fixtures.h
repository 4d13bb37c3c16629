#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "audio/dsp/codec.h"
#include "audio/endpoints/receiver_hub.h"
#include "audio/playout/stream_playout.h"
#include "audio/wire/datagram.h"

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

// Whether a socket of `type` (SOCK_DGRAM, SOCK_STREAM) can bind 127.0.0.1:port right now.
inline bool can_bind(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Holds 127.0.0.1:<port of the system's choice> for UDP until destroyed.
class HeldUdpPort {
 public:
  HeldUdpPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldUdpPort() { ::close(fd_); }
  HeldUdpPort(const HeldUdpPort&) = delete;
  HeldUdpPort& operator=(const HeldUdpPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A UDP socket on 127.0.0.1 that sends to one port.
class UdpSender {
 public:
  explicit UdpSender(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpSender() { ::close(fd_); }
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  void send(std::span<const std::uint8_t> d) const {
    (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

}  // namespace vendaro::audio::test
