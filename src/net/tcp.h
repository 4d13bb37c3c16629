#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/address.h"
#include "net/io_error.h"

namespace vendaro::net {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();

// Now plus `t`; zero or less means no deadline.
Deadline deadline_after(std::chrono::milliseconds t);

// One connected TCP socket, closed when dropped. Every read and write waits with poll, so a
// time-out bounds a whole call (a peer dribbling bytes cannot stretch it), and an explicit
// deadline can bound several calls together. Errors are the system's texts; a time-out is the
// would-block error (IoError::timed_out).
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() { close(); }
  TcpStream(TcpStream&& o) noexcept;
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects within `timeout`; a time-out answers ETIMEDOUT "connection timed out", a refusal
  // ECONNREFUSED.
  static tl::expected<TcpStream, IoError> connect(const SocketAddress& to,
                                                  std::chrono::milliseconds timeout);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release();
  void close();
  // Ends both directions (the peer sees end of stream, a read blocked on another thread returns)
  // without releasing the socket. Never fails.
  void shutdown();

  // Each read or write call must complete within these; none or zero means no limit.
  void set_read_timeout(std::optional<std::chrono::milliseconds> t);
  void set_write_timeout(std::optional<std::chrono::milliseconds> t);
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }
  std::chrono::milliseconds write_timeout() const { return write_timeout_; }

  // Reads what is there (at least one byte) within the read time-out and before `deadline`;
  // 0 means end of stream.
  tl::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out,
                                               Deadline deadline = NO_DEADLINE);
  // Reads exactly out.size() bytes; an early end answers "failed to fill whole buffer".
  tl::expected<void, IoError> read_exact(std::span<std::uint8_t> out,
                                         Deadline deadline = NO_DEADLINE);
  tl::expected<void, IoError> write_all(std::span<const std::uint8_t> data,
                                        Deadline deadline = NO_DEADLINE);

  tl::expected<void, IoError> set_nodelay(bool on);
  // Probes the connection once it has been idle for `idle`, then every `interval`; once the peer
  // has answered nothing (probe or data) for `give_up`, the connection fails with ETIMEDOUT.
  // `give_up` also bounds how long written data may stay unacknowledged.
  tl::expected<void, IoError> set_keepalive(std::chrono::seconds idle,
                                            std::chrono::seconds interval,
                                            std::chrono::milliseconds give_up);
  tl::expected<void, IoError> set_send_buffer(int bytes);
  tl::expected<void, IoError> set_blocking(bool on);
  // A second handle on the same connection, with the same time-outs.
  tl::expected<TcpStream, IoError> try_clone() const;
  std::optional<SocketAddress> peer_address() const;

 private:
  Deadline read_deadline(Deadline deadline) const;
  Deadline write_deadline(Deadline deadline) const;

  int fd_ = -1;
  std::chrono::milliseconds read_timeout_{0};
  std::chrono::milliseconds write_timeout_{0};
};

// A listening socket whose accept waits at most a given time, so its owner can stop it.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // SO_REUSEADDR, then bind and listen. Port 0 picks a free port (see local_port).
  static tl::expected<TcpListener, IoError> bind(const SocketAddress& address, int backlog);

  std::uint16_t local_port() const;
  int fd() const { return fd_; }

  struct Accepted {
    TcpStream stream;
    SocketAddress peer;
  };
  // Nothing when the wait ends without a connection (or the peer went before it was taken); the
  // accepted stream is in blocking mode.
  tl::expected<std::optional<Accepted>, IoError> accept(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

}  // namespace vendaro::net
