#include "net/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vendaro::net {
namespace {

// Waits for `events` until the deadline: 1 ready, 0 timed out, -1 error (errno set).
int wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != NO_DEADLINE) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return 0;
      ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r <= 0 ? r : 1;
  }
}

std::chrono::milliseconds limit_of(std::optional<std::chrono::milliseconds> t) {
  return t && t->count() > 0 ? *t : std::chrono::milliseconds(0);
}

tl::expected<void, IoError> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

Deadline deadline_after(std::chrono::milliseconds t) {
  return t.count() > 0 ? SteadyClock::now() + t : NO_DEADLINE;
}

TcpStream::TcpStream(TcpStream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      read_timeout_(o.read_timeout_),
      write_timeout_(o.write_timeout_) {}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    read_timeout_ = o.read_timeout_;
    write_timeout_ = o.write_timeout_;
  }
  return *this;
}

int TcpStream::release() {
  return std::exchange(fd_, -1);
}

void TcpStream::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void TcpStream::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> t) {
  read_timeout_ = limit_of(t);
}

void TcpStream::set_write_timeout(std::optional<std::chrono::milliseconds> t) {
  write_timeout_ = limit_of(t);
}

Deadline TcpStream::read_deadline(Deadline deadline) const {
  return std::min(deadline, deadline_after(read_timeout_));
}

Deadline TcpStream::write_deadline(Deadline deadline) const {
  return std::min(deadline, deadline_after(write_timeout_));
}

tl::expected<TcpStream, IoError> TcpStream::connect(const SocketAddress& to,
                                                    std::chrono::milliseconds timeout) {
  int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
  TcpStream s(fd);
  if (::connect(fd, to.sockaddr_ptr(), to.length) != 0) {
    if (errno != EINPROGRESS) return tl::unexpected(IoError::from_errno(errno));
    int w = wait_for(fd, POLLOUT, SteadyClock::now() + timeout);
    if (w < 0) return tl::unexpected(IoError::from_errno(errno));
    if (w == 0) return tl::unexpected(IoError::custom(ETIMEDOUT, "connection timed out"));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (err != 0) return tl::unexpected(IoError::from_errno(err));
  }
  if (auto r = s.set_blocking(true); !r) return tl::unexpected(r.error());
  return s;
}

tl::expected<std::size_t, IoError> TcpStream::read_some(std::span<std::uint8_t> out,
                                                        Deadline deadline) {
  const Deadline until = read_deadline(deadline);
  for (;;) {
    ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(IoError::from_errno(errno));
    int w = wait_for(fd_, POLLIN, until);
    if (w < 0) return tl::unexpected(IoError::from_errno(errno));
    if (w == 0) return tl::unexpected(IoError::timed_out());
  }
}

tl::expected<void, IoError> TcpStream::read_exact(std::span<std::uint8_t> out, Deadline deadline) {
  const Deadline until = read_deadline(deadline);
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_some(out.subspan(done), until);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return tl::unexpected(IoError::unexpected_eof());
    done += *n;
  }
  return {};
}

tl::expected<void, IoError> TcpStream::write_all(std::span<const std::uint8_t> data,
                                                 Deadline deadline) {
  const Deadline until = write_deadline(deadline);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return tl::unexpected(IoError::custom(0, "failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(IoError::from_errno(errno));
    int w = wait_for(fd_, POLLOUT, until);
    if (w < 0) return tl::unexpected(IoError::from_errno(errno));
    if (w == 0) return tl::unexpected(IoError::timed_out());
  }
  return {};
}

tl::expected<void, IoError> TcpStream::set_nodelay(bool on) {
  return set_int_option(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

tl::expected<void, IoError> TcpStream::set_keepalive(std::chrono::seconds idle,
                                                     std::chrono::seconds interval,
                                                     std::chrono::milliseconds give_up) {
  const int interval_s = std::max(1, static_cast<int>(interval.count()));
  if (auto r = set_int_option(fd_, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
  if (auto r = set_int_option(fd_, IPPROTO_TCP, TCP_KEEPIDLE,
                              std::max(1, static_cast<int>(idle.count())));
      !r) {
    return r;
  }
  if (auto r = set_int_option(fd_, IPPROTO_TCP, TCP_KEEPINTVL, interval_s); !r) return r;
  // Only a fallback: with a user time-out set, the kernel gives up by that instead.
  const int probes = std::max(1, static_cast<int>(give_up.count() / 1000 / interval_s));
  if (auto r = set_int_option(fd_, IPPROTO_TCP, TCP_KEEPCNT, probes); !r) return r;
  return set_int_option(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(give_up.count()));
}

tl::expected<void, IoError> TcpStream::set_send_buffer(int bytes) {
  return set_int_option(fd_, SOL_SOCKET, SO_SNDBUF, bytes);
}

tl::expected<void, IoError> TcpStream::set_blocking(bool on) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return tl::unexpected(IoError::from_errno(errno));
  flags = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) != 0) return tl::unexpected(IoError::from_errno(errno));
  return {};
}

tl::expected<TcpStream, IoError> TcpStream::try_clone() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
  TcpStream copy(fd);
  copy.read_timeout_ = read_timeout_;
  copy.write_timeout_ = write_timeout_;
  return copy;
}

std::optional<SocketAddress> TcpStream::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

// ---- TcpListener ----

tl::expected<TcpListener, IoError> TcpListener::bind(const SocketAddress& address, int backlog) {
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
  TcpListener l;
  l.fd_ = fd;
  (void)set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (::bind(fd, address.sockaddr_ptr(), address.length) != 0 || ::listen(fd, backlog) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  return l;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

TcpListener::TcpListener(TcpListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::uint16_t TcpListener::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len).port();
}

tl::expected<std::optional<TcpListener::Accepted>, IoError> TcpListener::accept(
    std::chrono::milliseconds wait) {
  int w = wait_for(fd_, POLLIN, deadline_after(wait));
  if (w < 0) return tl::unexpected(IoError::from_errno(errno));
  if (w == 0) return std::optional<Accepted>();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // The peer may have gone between poll and accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
      return std::optional<Accepted>();
    }
    return tl::unexpected(IoError::from_errno(errno));
  }
  return std::optional<Accepted>(
      Accepted{TcpStream(fd), SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)});
}

}  // namespace vendaro::net
