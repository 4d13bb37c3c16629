#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "audio/wire/control_link.h"
#include "support/loopback.h"

namespace vendaro::audio::test {

using vendaro::testing::connect_loopback;
using vendaro::testing::LoopbackListener;

inline std::pair<net::TcpStream, net::TcpStream> tcp_pair() {
  return vendaro::testing::loopback_tcp_pair();
}

// Closes with a reset instead of an orderly end of stream.
inline void close_with_reset(net::TcpStream& s) {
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
