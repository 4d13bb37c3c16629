#pragma once

// A stand-in for a receiving machine: the handshake's receiver side on a TCP port and a UDP
// sink that opens every datagram under its stream's key. Binds to loopback; built inside a
// network namespace (run_in_netns), its sockets and threads stay there.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "audio/dsp/codec.h"
#include "audio/wire/control_link.h"
#include "audio/wire/datagram.h"
#include "audio/wire/handshake.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "support/loopback.h"
#include "support/tone.h"
#include "support/wait.h"

namespace vendaro::audio::test {

struct TestReceiverOptions {
  std::string bind_ip = "127.0.0.1";
  std::uint16_t handshake_port = 0;  // 0: the system's choice
  std::uint16_t udp_port = 0;
  std::string receiver_id = "rx-test";
};

class TestReceiver {
 public:
  using Options = TestReceiverOptions;

  struct Session {
    std::uint32_t stream_id = 0;
    SessionKey key{};
    std::optional<SenderInfo> info;
  };

  struct Packet {
    std::uint32_t stream_id = 0;
    std::uint32_t sequence = 0;
    PayloadKind kind = PayloadKind::Opus;
    std::vector<std::uint8_t> payload;
    std::chrono::steady_clock::time_point arrival;
  };

  explicit TestReceiver(Options options = {}) : options_(std::move(options)) {
    // Both sockets exist before any thread starts, so a failed bind throws with nothing running.
    udp_ =
        bind_free(SOCK_DGRAM, options_.udp_port, [this](std::uint16_t p) { return bind_udp(p); });
    udp_port_ = udp_.local_address()->port();
    (void)udp_.set_read_timeout(std::chrono::milliseconds(20));
    (void)udp_.set_receive_buffer(1 << 21);
    listener_ = bind_free(SOCK_STREAM, options_.handshake_port,
                          [this](std::uint16_t p) { return bind_tcp(p); });
    start_accepting();
    udp_thread_ = std::thread([this] { receive_loop(); });
  }

  ~TestReceiver() {
    kill();
    udp_stop_ = true;
    udp_thread_.join();
  }
  TestReceiver(const TestReceiver&) = delete;
  TestReceiver& operator=(const TestReceiver&) = delete;

  std::uint16_t handshake_port() const { return handshake_port_; }
  std::uint16_t udp_port() const { return udp_port_; }

  // The machine's receiver goes away: no more handshakes, every control link closed. The UDP
  // sink keeps counting whatever still arrives.
  void kill() {
    accept_stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    listener_ = net::TcpListener();
    std::lock_guard l(mutex_);
    links_.clear();
  }

  // Listens again on the same handshake port.
  void revive() {
    kill();
    listen_on(handshake_port_);
  }

  // While held, connections wait in the backlog with their handshake unanswered.
  void hold(bool on) { held_ = on; }

  // Closes the control links of the sessions so far, as a receiver that ends its streams.
  void drop_links() {
    std::lock_guard l(mutex_);
    links_.clear();
  }

  std::vector<Session> sessions() const {
    std::lock_guard l(mutex_);
    return sessions_;
  }
  std::vector<Packet> packets() const {
    std::lock_guard l(mutex_);
    return packets_;
  }
  std::vector<Packet> packets_of(std::uint32_t stream_id) const {
    std::vector<Packet> out;
    for (auto& p : packets()) {
      if (p.stream_id == stream_id) out.push_back(std::move(p));
    }
    return out;
  }
  std::size_t unauthenticated() const { return unauthenticated_.load(); }
  std::size_t connections() const { return connections_.load(); }

  bool wait_sessions(std::size_t n, std::chrono::milliseconds limit) const {
    return wait([&] { return sessions().size() >= n; }, limit);
  }
  bool wait_packets(std::size_t n, std::chrono::milliseconds limit) const {
    return wait(
        [&] {
          std::lock_guard l(mutex_);
          return packets_.size() >= n;
        },
        limit);
  }

  static bool wait(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return vendaro::testing::eventually(cond, limit);
  }

 private:
  net::SocketAddress address(std::uint16_t port) const {
    auto a = net::SocketAddress::parse(options_.bind_ip + ":" + std::to_string(port));
    if (!a) throw std::runtime_error("test receiver: bad address " + options_.bind_ip);
    return *a;
  }

  net::UdpSocket bind_udp(std::uint16_t port) const {
    auto s = net::UdpSocket::open(AF_INET);
    if (s && s->set_reuse_address(true) && s->bind(address(port))) return std::move(*s);
    throw std::runtime_error("test receiver: bind failed on port " + std::to_string(port));
  }

  net::TcpListener bind_tcp(std::uint16_t port) const {
    auto l = net::TcpListener::bind(address(port), 32);
    if (!l) throw std::runtime_error("test receiver: bind failed on port " + std::to_string(port));
    return std::move(*l);
  }

  // A port below the ephemeral range: a sender's own source port can never be it, so a
  // connection to a closed port is refused instead of connecting to itself.
  std::uint16_t free_port(int type) const {
    static std::atomic<unsigned> next{20'000u + static_cast<unsigned>(::getpid()) % 10'000u};
    for (int tries = 0; tries < 2'000; ++tries) {
      auto port = static_cast<std::uint16_t>(20'000u + next++ % 12'000u);
      if (vendaro::testing::can_bind(type, address(port))) return port;
    }
    throw std::runtime_error("test receiver: no free port");
  }

  // A port probed free can be taken by another test process before it is bound: probe again.
  template <class Bind>
  std::invoke_result_t<Bind, std::uint16_t> bind_free(int type, std::uint16_t fixed,
                                                      const Bind& bind) const {
    if (fixed != 0) return bind(fixed);
    for (int tries = 0;; ++tries) {
      try {
        return bind(free_port(type));
      } catch (const std::runtime_error&) {
        if (tries == 50) throw;
      }
    }
  }

  void listen_on(std::uint16_t port) {
    listener_ = bind_tcp(port);
    start_accepting();
  }

  void start_accepting() {
    handshake_port_ = listener_.local_port();
    accept_stop_ = false;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  void accept_loop() {
    while (!accept_stop_) {
      if (held_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      auto accepted = listener_.accept(std::chrono::milliseconds(20));
      if (!accepted || !*accepted) continue;
      ++connections_;
      std::set<std::uint32_t> reserved;
      {
        std::lock_guard l(mutex_);
        for (const auto& s : sessions_) reserved.insert(s.stream_id);
      }
      auto in =
          receiver_handshake(std::move((*accepted)->stream), reserved, {options_.receiver_id});
      if (!in) continue;
      // Known before the identity frame is read: datagrams may come first.
      std::size_t index = 0;
      {
        std::lock_guard l(mutex_);
        index = sessions_.size();
        sessions_.push_back({in->stream_id, in->session_key, std::nullopt});
      }
      auto info = read_sender_info(in->control_link, in->session_key);
      std::lock_guard l(mutex_);
      sessions_[index].info = std::move(info);
      links_.push_back(std::move(in->control_link));
    }
  }

  void receive_loop() {
    std::vector<std::uint8_t> buf(DATAGRAM_RECEIVE_BYTES);
    std::vector<std::uint8_t> plain(DATAGRAM_RECEIVE_BYTES);
    while (!udp_stop_) {
      auto got = udp_.receive(buf);
      if (!got || got->size == 0) continue;
      auto now = std::chrono::steady_clock::now();
      std::span<const std::uint8_t> datagram(buf.data(), got->size);
      auto header = parse_datagram_header(datagram);
      if (!header) {
        ++unauthenticated_;
        continue;
      }
      std::optional<SessionKey> key;
      {
        std::lock_guard l(mutex_);
        for (const auto& s : sessions_) {
          if (s.stream_id == header->stream_id) key = s.key;
        }
      }
      auto opened = key ? open_audio_datagram(*key, datagram, plain) : std::nullopt;
      if (!opened) {
        ++unauthenticated_;
        continue;
      }
      Packet p{header->stream_id, header->sequence, header->kind,
               std::vector<std::uint8_t>(opened->begin(), opened->end()), now};
      std::lock_guard l(mutex_);
      packets_.push_back(std::move(p));
    }
  }

  Options options_;
  net::TcpListener listener_;
  net::UdpSocket udp_;
  std::uint16_t handshake_port_ = 0;
  std::uint16_t udp_port_ = 0;
  std::atomic<bool> accept_stop_{false};
  std::atomic<bool> udp_stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<std::size_t> unauthenticated_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread accept_thread_;
  std::thread udp_thread_;
  mutable std::mutex mutex_;
  std::vector<Session> sessions_;
  std::vector<net::TcpStream> links_;
  std::vector<Packet> packets_;
};

// The packets decoded in order into interleaved stereo, as a receiver would play them.
inline std::vector<float> decode_packets(const std::vector<TestReceiver::Packet>& packets) {
  AudioDecoder decoder;
  std::vector<float> out;
  Frame frame{};
  for (const auto& p : packets) {
    if (p.kind == PayloadKind::Opus) {
      decoder.decode(p.payload, frame);
    } else {
      pcm_payload_to_frame(p.kind, p.payload, frame);
    }
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// The frequency of a tone in one channel of interleaved stereo (glitches left out; see
// measure_tone).
inline double tone_frequency(const std::vector<float>& stereo, std::size_t channel,
                             double rate = 48000.0) {
  return vendaro::testing::measure_tone(stereo, channel, 2, rate).hz;
}

inline double rms(const std::vector<float>& stereo, std::size_t channel) {
  return vendaro::testing::rms(stereo, channel, 2);
}

// `frames` frames of a stereo sine starting at frame `start`; the right channel at half level.
inline std::vector<float> tone_block(std::size_t start, std::size_t frames, double hz = 1000.0,
                                     float amplitude = 0.5f, std::size_t channels = 2,
                                     double rate = 48000.0) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float v = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * double(start + i) / rate));
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = c == 1 ? v * 0.5f : v;
  }
  return out;
}

}  // namespace vendaro::audio::test
