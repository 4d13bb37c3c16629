#include "input/secure_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/os_error.h"

namespace vendaro::input {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

constexpr const char* ADDRESS_SYNTAX_TEXT = "invalid socket address syntax";
constexpr std::size_t READ_AHEAD = 2 * (2 + MAX_FRAME_LEN);

std::string errno_text() {
  return core::os_error_text(errno);
}

TimePoint deadline_after(std::chrono::milliseconds t) {
  return t.count() > 0 ? SteadyClock::now() + t : TimePoint::max();
}

// Waits for `events` until the deadline: 1 ready, 0 timed out, -1 error (errno set).
int wait_for(int fd, short events, TimePoint deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != TimePoint::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return 0;
      ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return 1;
  }
}

tl::expected<std::size_t, std::string> recv_until(int fd, std::span<std::uint8_t> out,
                                                  TimePoint deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(errno_text());
    int w = wait_for(fd, POLLIN, deadline);
    if (w < 0) return tl::unexpected(errno_text());
    if (w == 0) return tl::unexpected(timed_out_text());
  }
}

tl::expected<void, std::string> read_exact_until(int fd, std::span<std::uint8_t> out,
                                                 TimePoint deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = recv_until(fd, out.subspan(done), deadline);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return tl::unexpected(std::string(EOF_TEXT));
    done += *n;
  }
  return {};
}

bool parse_port(std::string_view s, std::uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::string timed_out_text() {
  return core::os_error_text(EAGAIN);
}

// ---- TcpStream ----

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

TcpStream::TcpStream(TcpStream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      read_timeout_(o.read_timeout_),
      write_timeout_(o.write_timeout_) {}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    read_timeout_ = o.read_timeout_;
    write_timeout_ = o.write_timeout_;
  }
  return *this;
}

tl::expected<void, std::string> TcpStream::set_nodelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return tl::unexpected(errno_text());
  }
  return {};
}

tl::expected<void, std::string> TcpStream::set_send_buffer(int bytes) {
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return tl::unexpected(errno_text());
  }
  return {};
}

tl::expected<std::size_t, std::string> TcpStream::read_some(std::span<std::uint8_t> out) {
  return recv_until(fd_, out, deadline_after(read_timeout_));
}

tl::expected<void, std::string> TcpStream::read_exact(std::span<std::uint8_t> out) {
  return read_exact_until(fd_, out, deadline_after(read_timeout_));
}

tl::expected<void, std::string> TcpStream::write_all(std::span<const std::uint8_t> bytes) {
  auto deadline = deadline_after(write_timeout_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(errno_text());
    int w = wait_for(fd_, POLLOUT, deadline);
    if (w < 0) return tl::unexpected(errno_text());
    if (w == 0) return tl::unexpected(timed_out_text());
  }
  return {};
}

void TcpStream::shutdown_both() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

tl::expected<TcpStream, std::string> TcpStream::try_clone() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(errno_text());
  TcpStream copy(fd);
  copy.read_timeout_ = read_timeout_;
  copy.write_timeout_ = write_timeout_;
  return copy;
}

std::optional<sockaddr_storage> TcpStream::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return ss;
}

// ---- addresses ----

tl::expected<sockaddr_storage, std::string> parse_socket_address(std::string_view text) {
  sockaddr_storage ss{};
  auto syntax = [] { return tl::unexpected(std::string(ADDRESS_SYNTAX_TEXT)); };
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return syntax();
    std::string host(text.substr(1, close - 1));
    if (!parse_port(text.substr(close + 2), port)) return syntax();
    std::uint32_t scope = 0;
    auto pct = host.find('%');
    if (pct != std::string::npos) {
      std::string zone = host.substr(pct + 1);
      host.resize(pct);
      if (zone.empty()) return syntax();
      bool numeric = zone.find_first_not_of("0123456789") == std::string::npos;
      if (numeric) {
        if (zone.size() > 10) return syntax();
        unsigned long long z = std::stoull(zone);
        if (z > 0xFFFFFFFFull) return syntax();
        scope = static_cast<std::uint32_t>(z);
      } else {
        scope = ::if_nametoindex(zone.c_str());
        if (scope == 0) return syntax();
      }
    }
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return syntax();
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    a6->sin6_scope_id = scope;
    return ss;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return syntax();
  std::string host(text.substr(0, colon));
  if (!parse_port(text.substr(colon + 1), port)) return syntax();
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  // inet_pton takes only the dotted quad, unlike inet_aton's "127.1" forms.
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return syntax();
  a4->sin_family = AF_INET;
  a4->sin_port = htons(port);
  return ss;
}

std::string format_socket_address(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a4->sin_port));
  }
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a6->sin6_port));
}

tl::expected<TcpStream, ConnectError> connect_tcp(const sockaddr_storage& addr,
                                                  std::chrono::milliseconds timeout) {
  auto other = [](int err) {
    return tl::unexpected(ConnectError{ConnectFailure::Other, core::os_error_text(err)});
  };
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return other(errno);
  TcpStream stream(fd);
  socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
    } else {
      int w = wait_for(fd, POLLOUT, deadline_after(timeout));
      if (w < 0) return other(errno);
      if (w == 0) {
        return tl::unexpected(ConnectError{ConnectFailure::TimedOut, timed_out_text()});
      }
      socklen_t elen = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
    }
  }
  if (err == ECONNREFUSED) {
    return tl::unexpected(ConnectError{ConnectFailure::Refused, core::os_error_text(err)});
  }
  if (err == ETIMEDOUT) {
    return tl::unexpected(ConnectError{ConnectFailure::TimedOut, core::os_error_text(err)});
  }
  if (err != 0) return other(err);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return stream;
}

// ---- TcpListener ----

tl::expected<TcpListener, std::string> TcpListener::bind(std::string_view address,
                                                         std::uint16_t port) {
  std::string text = address.find(':') != std::string_view::npos && address.front() != '['
                         ? "[" + std::string(address) + "]:" + std::to_string(port)
                         : std::string(address) + ":" + std::to_string(port);
  auto addr = parse_socket_address(text);
  if (!addr) return tl::unexpected(addr.error());
  int fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(errno_text());
  TcpListener l;
  l.fd_ = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = addr->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), len) != 0) {
    return tl::unexpected(errno_text());
  }
  if (::listen(fd, 16) != 0) return tl::unexpected(errno_text());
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
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

tl::expected<std::optional<TcpStream>, std::string> TcpListener::accept(
    std::chrono::milliseconds wait) {
  int w = wait_for(fd_, POLLIN, deadline_after(wait));
  if (w < 0) return tl::unexpected(errno_text());
  if (w == 0) return std::optional<TcpStream>();
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // The peer may have gone between poll and accept.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
      return std::optional<TcpStream>();
    }
    return tl::unexpected(errno_text());
  }
  // Blocking mode for the handover; every read and write here polls with a deadline anyway.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<TcpStream>(TcpStream(fd));
}

// ---- frames ----

FrameReader::FrameReader() : buf_(READ_AHEAD) {}

tl::expected<void, std::string> FrameReader::fill(TcpStream& stream, std::size_t need,
                                                  TimePoint deadline) {
  if (end_ - start_ >= need) return {};
  if (start_ + need > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < need) {
    auto n = recv_until(stream.fd(), buf_.span().subspan(end_), deadline);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return tl::unexpected(std::string(EOF_TEXT));
    end_ += *n;
  }
  return {};
}

tl::expected<std::span<const std::uint8_t>, std::string> FrameReader::read_frame(
    TcpStream& stream) {
  if (start_ == end_) start_ = end_ = 0;
  auto deadline = deadline_after(stream.read_timeout());
  if (auto r = fill(stream, 2, deadline); !r) return tl::unexpected(r.error());
  std::size_t len = (static_cast<std::size_t>(buf_.data()[start_]) << 8) | buf_.data()[start_ + 1];
  if (auto r = fill(stream, 2 + len, deadline); !r) return tl::unexpected(r.error());
  std::span<const std::uint8_t> frame(buf_.data() + start_ + 2, len);
  start_ += 2 + len;
  return frame;
}

tl::expected<void, std::string> write_frame(TcpStream& stream,
                                            std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_FRAME_LEN) return tl::unexpected(std::string("frame too long"));
  std::vector<std::uint8_t> out(2 + bytes.size());
  out[0] = static_cast<std::uint8_t>(bytes.size() >> 8);
  out[1] = static_cast<std::uint8_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data() + 2, bytes.data(), bytes.size());
  return stream.write_all(out);
}

tl::expected<std::vector<std::uint8_t>, std::string> read_frame(TcpStream& stream) {
  auto deadline = deadline_after(stream.read_timeout());
  std::uint8_t head[2];
  if (auto r = read_exact_until(stream.fd(), head, deadline); !r) return tl::unexpected(r.error());
  std::vector<std::uint8_t> out((static_cast<std::size_t>(head[0]) << 8) | head[1]);
  if (auto r = read_exact_until(stream.fd(), out, deadline); !r) return tl::unexpected(r.error());
  return out;
}

}  // namespace vendaro::input
