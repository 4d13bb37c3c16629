#pragma once

#include <sys/socket.h>

#include <chrono>
#include <utility>

#include "audio/wire/control_link.h"
#include "support/loopback.h"
#include "support/wait.h"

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

using vendaro::testing::eventually;

}  // namespace vendaro::audio::test
