#include "net/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vendaro::net {
namespace {

template <class T>
tl::expected<void, IoError> set_option(int fd, int level, int name, const T& value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

tl::expected<UdpSocket, IoError> UdpSocket::open(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
  return UdpSocket(fd);
}

tl::expected<UdpSocket, IoError> UdpSocket::bound(const SocketAddress& address) {
  auto s = open(address.family());
  if (!s) return s;
  if (auto r = s->bind(address); !r) return tl::unexpected(r.error());
  return s;
}

tl::expected<void, IoError> UdpSocket::bind(const SocketAddress& address) {
  if (::bind(fd_, address.sockaddr_ptr(), address.length) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  return {};
}

tl::expected<void, IoError> UdpSocket::set_reuse_address(bool on) {
  return set_option(fd_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

tl::expected<void, IoError> UdpSocket::set_read_timeout(
    std::optional<std::chrono::microseconds> t) {
  timeval tv{};
  if (t) {
    tv.tv_sec = static_cast<time_t>(t->count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(t->count() % 1'000'000);
  }
  return set_option(fd_, SOL_SOCKET, SO_RCVTIMEO, tv);
}

tl::expected<void, IoError> UdpSocket::set_receive_buffer(int bytes) {
  return set_option(fd_, SOL_SOCKET, SO_RCVBUF, bytes);
}

tl::expected<void, IoError> UdpSocket::set_type_of_service(std::uint8_t tos) {
  const int value = tos;
  auto local = local_address();
  if (local && local->family() == AF_INET6) {
    return set_option(fd_, IPPROTO_IPV6, IPV6_TCLASS, value);
  }
  return set_option(fd_, IPPROTO_IP, IP_TOS, value);
}

tl::expected<void, IoError> UdpSocket::join_multicast_v4(std::uint32_t group, std::uint32_t iface) {
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = group;
  mreq.imr_interface.s_addr = iface;
  return set_option(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, mreq);
}

tl::expected<void, IoError> UdpSocket::set_multicast_loop_v4(bool on) {
  return set_option(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

tl::expected<void, IoError> UdpSocket::set_multicast_interface_v4(std::uint32_t iface) {
  in_addr a{};
  a.s_addr = iface;
  return set_option(fd_, IPPROTO_IP, IP_MULTICAST_IF, a);
}

std::optional<SocketAddress> UdpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

tl::expected<void, int> UdpSocket::send_to(std::span<const std::uint8_t> datagram,
                                           const SocketAddress& to) {
  if (::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               to.sockaddr_ptr(), to.length) < 0) {
    return tl::unexpected(errno);
  }
  return {};
}

tl::expected<UdpSocket::Received, int> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // MSG_TRUNC reports the datagram's full length, so a cut one is known as such.
  const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return tl::unexpected(errno);
  Received r;
  r.truncated = static_cast<std::size_t>(n) > buffer.size();
  r.size = r.truncated ? buffer.size() : static_cast<std::size_t>(n);
  r.from = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  return r;
}

}  // namespace vendaro::net
