#include "audio/control_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/os_error.h"

namespace vendaro::audio {
namespace {

auto& crypto_log() {
  static auto log = core::logger("vendaro_lib::audio::crypto");
  return log;
}

auto& sender_log() {
  static auto log = core::logger("vendaro_lib::audio::sender");
  return log;
}

timeval to_timeval(std::optional<std::chrono::milliseconds> t) {
  timeval tv{};
  if (t) {
    auto ms = std::max<long long>(t->count(), 1);
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  return tv;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Strict dotted quad: four decimal parts of at most three digits, no leading zeros.
bool parse_ipv4(std::string_view s, in_addr& out) {
  std::uint32_t addr = 0;
  int parts = 0;
  while (parts < 4) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    addr = addr << 8 | v;
    ++parts;
    if (dot == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(dot + 1);
  }
  if (parts != 4 || !s.empty()) return false;
  out.s_addr = htonl(addr);
  return true;
}

}  // namespace

IoError IoError::from_errno(int err) {
  return {err, core::os_error_text(err)};
}

bool IoError::is_transient() const {
  return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT || code == EINTR;
}

std::string IoError::kind_name() const {
  switch (code) {
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EPIPE:
      return "BrokenPipe";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case EINTR:
      return "Interrupted";
    case ENOMEM:
      return "OutOfMemory";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ENOENT:
      return "NotFound";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ENETDOWN:
      return "NetworkDown";
    default:
      return "Uncategorized";
  }
}

tl::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
  const auto invalid = [] { return tl::unexpected(std::string("invalid socket address syntax")); };
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid();
    }
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return invalid();
    std::uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string::npos) {
      std::string_view sc = std::string_view(host).substr(pct + 1);
      auto [p, ec] = std::from_chars(sc.data(), sc.data() + sc.size(), scope);
      if (sc.empty() || ec != std::errc() || p != sc.data() + sc.size()) return invalid();
      host.resize(pct);
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    a.sin6_scope_id = scope;
    if (host.empty() || inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return invalid();
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return invalid();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  if (!parse_ipv4(text.substr(0, colon), a.sin_addr)) return invalid();
  std::memcpy(&out.storage, &a, sizeof a);
  out.length = sizeof a;
  return out;
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddress out;
  len = std::min<socklen_t>(len, sizeof out.storage);
  std::memcpy(&out.storage, sa, len);
  out.length = len;
  return out;
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string s = buf;
    if (a->sin6_scope_id != 0) s += "%" + std::to_string(a->sin6_scope_id);
    return s;
  }
  return {};
}

std::uint16_t SocketAddress::port() const {
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

std::string SocketAddress::to_string() const {
  if (storage.ss_family == AF_INET6) return "[" + ip_string() + "]:" + std::to_string(port());
  return ip_string() + ":" + std::to_string(port());
}

std::string join_host_port(std::string_view target, std::uint16_t port) {
  std::string out;
  if (target.find(':') != std::string_view::npos && !target.starts_with('[')) {
    out = "[" + std::string(target) + "]";
  } else {
    out = std::string(target);
  }
  return out + ":" + std::to_string(port);
}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

void TcpStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TcpStream::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

tl::expected<TcpStream, IoError> TcpStream::connect(const SocketAddress& to,
                                                    std::chrono::milliseconds timeout) {
  int fd = ::socket(to.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
  TcpStream s(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    if (errno != EINPROGRESS) return tl::unexpected(IoError::from_errno(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return tl::unexpected(IoError::custom(ETIMEDOUT, "connection timed out"));
      }
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return tl::unexpected(IoError::from_errno(errno));
      if (r == 0) return tl::unexpected(IoError::custom(ETIMEDOUT, "connection timed out"));
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return tl::unexpected(IoError::from_errno(errno));
      }
      if (err != 0) return tl::unexpected(IoError::from_errno(err));
      break;
    }
  }
  if (auto r = s.set_blocking(true); !r) return tl::unexpected(r.error());
  return s;
}

tl::expected<void, IoError> TcpStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(fd_, out.data() + done, out.size() - done, 0);
    if (n == 0) return tl::unexpected(IoError::custom(0, "failed to fill whole buffer"));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<std::size_t, IoError> TcpStream::read_some(std::span<std::uint8_t> out) {
  ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
  if (n < 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::size_t>(n);
}

tl::expected<void, IoError> TcpStream::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n == 0) return tl::unexpected(IoError::custom(0, "failed to write whole buffer"));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

tl::expected<void, IoError> TcpStream::set_read_timeout(
    std::optional<std::chrono::milliseconds> t) {
  timeval tv = to_timeval(t);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  return {};
}

tl::expected<void, IoError> TcpStream::set_write_timeout(
    std::optional<std::chrono::milliseconds> t) {
  timeval tv = to_timeval(t);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  return {};
}

tl::expected<void, IoError> TcpStream::set_nodelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return tl::unexpected(IoError::from_errno(errno));
  }
  return {};
}

tl::expected<void, IoError> TcpStream::set_blocking(bool on) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return tl::unexpected(IoError::from_errno(errno));
  flags = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) != 0) return tl::unexpected(IoError::from_errno(errno));
  return {};
}

std::optional<SocketAddress> TcpStream::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

namespace {

// Reads {"id":…,"label":…} strictly: one object, each of the two text members exactly once,
// anything else inside ignored.
class SenderInfoReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> id;
  std::optional<std::string> label;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& s) override {
    if (depth_ == 0) return false;
    if (depth_ == 1 && pending_ != nullptr) {
      *pending_ = std::move(s);
      pending_ = nullptr;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && pending_ != nullptr) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    std::optional<std::string>* slot = k == "id" ? &id : k == "label" ? &label : nullptr;
    if (slot != nullptr) {
      if (slot->has_value() || seen(slot)) return false;
      pending_ = slot;
      mark(slot);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && pending_ != nullptr)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar() { return depth_ != 0 && !(depth_ == 1 && pending_ != nullptr); }
  bool seen(const std::optional<std::string>* slot) const {
    return slot == &id ? seen_id_ : seen_label_;
  }
  void mark(const std::optional<std::string>* slot) {
    (slot == &id ? seen_id_ : seen_label_) = true;
  }

  int depth_ = 0;
  std::optional<std::string>* pending_ = nullptr;
  bool seen_id_ = false;
  bool seen_label_ = false;
};

}  // namespace

std::string sender_info_json(const SenderInfo& info) {
  // Cut after 64 Unicode scalar values: count the bytes that start one.
  std::size_t chars = 0;
  std::size_t cut = info.label.size();
  for (std::size_t i = 0; i < info.label.size(); ++i) {
    if ((static_cast<unsigned char>(info.label[i]) & 0xC0) != 0x80) {
      if (chars == SENDER_INFO_LABEL_CHARS) {
        cut = i;
        break;
      }
      ++chars;
    }
  }
  std::string out = "{\"id\":";
  core::json::append_quoted(out, info.id);
  out += ",\"label\":";
  core::json::append_quoted(out, std::string_view(info.label).substr(0, cut));
  out.push_back('}');
  return out;
}

std::optional<SenderInfo> parse_sender_info_json(std::string_view text) {
  SenderInfoReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !reader.id || !reader.label) return std::nullopt;
  return SenderInfo{std::move(*reader.id), std::move(*reader.label)};
}

tl::expected<std::vector<std::uint8_t>, std::string> seal_sender_info_frame(
    const SessionKey& key, const SenderInfo& info) {
  const std::string json = sender_info_json(info);
  const std::size_t sealed = json.size() + TAG_BYTES;
  std::vector<std::uint8_t> frame(6 + sealed);
  std::copy(SENDER_INFO_MAGIC.begin(), SENDER_INFO_MAGIC.end(), frame.begin());
  const auto* plain = reinterpret_cast<const std::uint8_t*>(json.data());
  if (!aead_seal(key, SENDER_INFO_NONCE, SENDER_INFO_MAGIC, {plain, json.size()},
                 std::span(frame).subspan(6))) {
    return tl::unexpected(std::string("Confirm encrypt failed"));
  }
  if (sealed > MAX_SEALED_SENDER_INFO)
    return tl::unexpected(std::string("Sender info is too long"));
  frame[4] = static_cast<std::uint8_t>(sealed);
  frame[5] = static_cast<std::uint8_t>(sealed >> 8);
  return frame;
}

std::optional<SenderInfo> open_sender_info(const SessionKey& key,
                                           std::span<const std::uint8_t> sealed) {
  if (sealed.size() < TAG_BYTES || sealed.size() > MAX_SEALED_SENDER_INFO) return std::nullopt;
  std::array<std::uint8_t, MAX_SEALED_SENDER_INFO> plain{};
  if (!aead_open(key, SENDER_INFO_NONCE, SENDER_INFO_MAGIC, sealed, plain)) return std::nullopt;
  return parse_sender_info_json(
      std::string_view(reinterpret_cast<const char*>(plain.data()), sealed.size() - TAG_BYTES));
}

void prepare_control_link(TcpStream& link) {
  (void)link.set_nodelay(true);
  (void)link.set_read_timeout(std::nullopt);
  (void)link.set_write_timeout(std::nullopt);
}

tl::expected<void, std::string> send_sender_info(TcpStream& link, const SessionKey& key,
                                                 const SenderInfo& info) {
  auto frame = seal_sender_info_frame(key, info);
  if (!frame) return tl::unexpected(frame.error());
  if (auto w = link.write_all(*frame); !w) {
    return tl::unexpected("Sender info write failed: " + w.error().text);
  }
  return {};
}

std::optional<SenderInfo> read_sender_info(TcpStream& link, const SessionKey& key,
                                           std::chrono::milliseconds timeout) {
  (void)link.set_read_timeout(timeout);
  std::array<std::uint8_t, 6> head{};
  if (!link.read_exact(head)) return std::nullopt;
  if (!std::equal(SENDER_INFO_MAGIC.begin(), SENDER_INFO_MAGIC.end(), head.begin())) {
    return std::nullopt;
  }
  const std::size_t n = static_cast<std::size_t>(head[4]) | static_cast<std::size_t>(head[5]) << 8;
  if (n > MAX_SEALED_SENDER_INFO) return std::nullopt;
  std::array<std::uint8_t, MAX_SEALED_SENDER_INFO> sealed{};
  if (!link.read_exact(std::span(sealed).first(n))) return std::nullopt;
  return open_sender_info(key, std::span(sealed).first(n));
}

bool watch_control_link(TcpStream link, const std::atomic<bool>& stop,
                        const std::atomic<bool>& running, std::chrono::milliseconds poll) {
  (void)link.set_read_timeout(poll);
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    if (!running.load() || stop.load()) return false;
    auto r = link.read_some(byte);
    if (r) {
      if (*r == 0) {
        crypto_log()->info("[HANDSHAKE] Control link closed by peer");
        return true;
      }
      continue;
    }
    if (r.error().is_transient()) continue;
    crypto_log()->info("[HANDSHAKE] Control link error: {} ({})", r.error().text,
                       r.error().kind_name());
    return true;
  }
}

void sender_link_watch_thread(TcpStream link, std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<std::atomic<bool>> running,
                              std::shared_ptr<std::atomic<bool>> link_alive,
                              std::chrono::milliseconds poll) {
  if (watch_control_link(std::move(link), *stop, *running, poll)) {
    sender_log()->info("[SENDER] Receiver control link closed");
  }
  link_alive->store(false);
}

}  // namespace vendaro::audio
