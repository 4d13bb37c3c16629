#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "audio/control_link.h"

namespace vendaro::audio::test {

// A listening socket on 127.0.0.1 with a port of the system's choice.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("loopback listener");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  TcpStream accept() { return TcpStream(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline TcpStream connect_loopback(std::uint16_t port) {
  auto addr = SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  auto s = TcpStream::connect(*addr, std::chrono::milliseconds(1000));
  if (!s) throw std::runtime_error("connect: " + s.error().text);
  return std::move(*s);
}

// Two ends of one loopback TCP connection.
inline std::pair<TcpStream, TcpStream> tcp_pair() {
  LoopbackListener l;
  TcpStream a = connect_loopback(l.port());
  TcpStream b = l.accept();
  return {std::move(a), std::move(b)};
}

// Closes with a reset instead of an orderly end of stream.
inline void close_with_reset(TcpStream& s) {
  linger lg{1, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  s.close();
}

// Waits for a condition for at most `limit` (a bound, not a timing assertion).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace vendaro::audio::test
