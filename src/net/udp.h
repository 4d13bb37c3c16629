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

// One UDP socket, closed when dropped. Receives block (within the read time-out when one is
// set); sends never do.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // An unbound socket of `family` (AF_INET or AF_INET6).
  static tl::expected<UdpSocket, IoError> open(int family);
  // Opened for the address's family and bound to it.
  static tl::expected<UdpSocket, IoError> bound(const SocketAddress& address);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  tl::expected<void, IoError> bind(const SocketAddress& address);
  tl::expected<void, IoError> set_reuse_address(bool on);
  // None removes the time-out; a receive past it answers a transient error.
  tl::expected<void, IoError> set_read_timeout(std::optional<std::chrono::microseconds> t);
  tl::expected<void, IoError> set_receive_buffer(int bytes);
  // IP_TOS, or the traffic class on an IPv6 socket.
  tl::expected<void, IoError> set_type_of_service(std::uint8_t tos);
  // IPv4 multicast: join `group` on the interface with address `iface` (network byte order;
  // INADDR_ANY lets the system choose), loop our own datagrams back, send through `iface`.
  tl::expected<void, IoError> join_multicast_v4(std::uint32_t group, std::uint32_t iface);
  tl::expected<void, IoError> set_multicast_loop_v4(bool on);
  tl::expected<void, IoError> set_multicast_interface_v4(std::uint32_t iface);

  std::optional<SocketAddress> local_address() const;

  // Sending and receiving sit on the audio paths: their errors are the bare errno, with no
  // text built (IoError::from_errno gives one when it is wanted).

  // Never blocks: a full send queue answers a transient errno.
  tl::expected<void, int> send_to(std::span<const std::uint8_t> datagram, const SocketAddress& to);

  struct Received {
    // Bytes placed in the buffer.
    std::size_t size = 0;
    // The datagram was longer than the buffer; its tail is lost.
    bool truncated = false;
    SocketAddress from;
  };
  tl::expected<Received, int> receive(std::span<std::uint8_t> buffer);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vendaro::net
