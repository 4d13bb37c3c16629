#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "net/tcp.h"
#include "net/udp.h"

// Real sockets on 127.0.0.1 for tests, benchmarks and fuzzers; any failure throws.
namespace vendaro::testing {

inline net::SocketAddress loopback_address(std::uint16_t port) {
  return *net::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
class LoopbackListener {
 public:
  LoopbackListener() {
    auto l = net::TcpListener::bind(loopback_address(0), 64);
    if (!l) throw std::runtime_error("loopback listener: " + l.error().text);
    listener_ = std::move(*l);
  }
  std::uint16_t port() const { return listener_.local_port(); }
  net::TcpListener& socket() { return listener_; }
  net::TcpStream accept(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto a = listener_.accept(wait);
    if (!a || !*a) throw std::runtime_error("loopback accept");
    return std::move((*a)->stream);
  }

 private:
  net::TcpListener listener_;
};

inline net::TcpStream connect_loopback(std::uint16_t port) {
  auto s = net::TcpStream::connect(loopback_address(port), std::chrono::seconds(2));
  if (!s) throw std::runtime_error("connect: " + s.error().text);
  return std::move(*s);
}

// Two ends of one loopback TCP connection (the dialling end first).
inline std::pair<net::TcpStream, net::TcpStream> loopback_tcp_pair() {
  LoopbackListener l;
  net::TcpStream a = connect_loopback(l.port());
  net::TcpStream b = l.accept();
  return {std::move(a), std::move(b)};
}

// A UDP socket bound to 127.0.0.1 on a port of the system's choice.
inline net::UdpSocket loopback_udp() {
  auto s = net::UdpSocket::bound(loopback_address(0));
  if (!s) throw std::runtime_error("loopback udp: " + s.error().text);
  return std::move(*s);
}

// Whether a socket of `type` (SOCK_DGRAM, or SOCK_STREAM bound as listeners bind, with
// SO_REUSEADDR) can bind `address` right now: tells whether something still holds the port.
inline bool can_bind(int type, const net::SocketAddress& address) {
  if (type == SOCK_STREAM) return net::TcpListener::bind(address, 1).has_value();
  return net::UdpSocket::bound(address).has_value();
}

inline bool can_bind(int type, std::uint16_t port) {
  return can_bind(type, loopback_address(port));
}

}  // namespace vendaro::testing
