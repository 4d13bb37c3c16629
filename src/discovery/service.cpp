#include "discovery/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

#include "core/log.h"
#include "core/os_error.h"
#include "discovery/announcement.h"
#include "discovery/text.h"

namespace vendaro::discovery {

struct DiscoveryService::Shared {
  Shared(ReceiverAdvertListPtr r, InputAdvertSlotPtr i, core::Clock& c, DiscoveryOptions o)
      : receivers(std::move(r)), input(std::move(i)), clock(c), options(std::move(o)) {}

  std::atomic<bool> running{false};
  DeviceTable table;
  ThisDeviceSlot this_device;
  ReceiverAdvertListPtr receivers;
  InputAdvertSlotPtr input;
  core::Clock& clock;
  DiscoveryOptions options;
};

namespace {

auto& log() {
  static auto l = core::logger("vendaro_lib::discovery");
  return l;
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int fd() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

using SocketResult = tl::expected<Socket, std::string>;

std::string last_error() {
  return core::os_error_text(errno);
}

sockaddr_in socket_address(const Ipv4Address& ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = ip.to_network_order();
  return sin;
}

SocketResult open_udp_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(last_error());
  return Socket(fd);
}

SocketResult open_listener(const Ipv4Address& ip, const DiscoveryOptions& o) {
  auto sock = open_udp_socket();
  if (!sock) return sock;
  const int fd = sock->fd();
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return tl::unexpected(last_error());
  }
  const sockaddr_in any = socket_address(Ipv4Address{}, o.port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return tl::unexpected(last_error());
  }
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = o.group.to_network_order();
  mreq.imr_interface.s_addr = ip.to_network_order();
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    log()->warn("[DISCOVERY] Failed to join multicast on {}: {}, falling back to default interface",
                ip.to_string(), last_error());
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      return tl::unexpected(last_error());
    }
  }
  return sock;
}

SocketResult open_sender(const Ipv4Address& ip) {
  auto sock = open_udp_socket();
  if (!sock) return sock;
  const int fd = sock->fd();
  const sockaddr_in local = socket_address(ip, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return tl::unexpected(last_error());
  }
  const int loop = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    return tl::unexpected(last_error());
  }
  in_addr iface{};
  iface.s_addr = ip.to_network_order();
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0) {
    return tl::unexpected(last_error());
  }
  return sock;
}

// A flood of over-long datagrams is warned about once in this interval, the rest at debug.
constexpr std::chrono::seconds OVERSIZED_WARNING_INTERVAL{1};

class Loop {
 public:
  Loop(DiscoveryService::Shared& s, std::string hostname)
      : s_(s), hostname_(std::move(hostname)), buffer_(ANNOUNCE_BUFFER_SIZE) {}

  void run() {
    bool outage_logged = false;
    while (running()) {
      const auto ip = pick();
      if (!ip) {
        if (!outage_logged) {
          log()->info("[DISCOVERY] No LAN interface yet; waiting for one");
          outage_logged = true;
        }
        set_this_device(s_.this_device, std::nullopt);
        wait(DISCOVERY_RETRY_DELAY);
        continue;
      }
      outage_logged = false;
      use_interface(*ip);
    }
  }

 private:
  bool running() const { return s_.running.load(); }

  std::optional<Ipv4Address> pick() const {
    return s_.options.pick_address ? s_.options.pick_address() : pick_lan_ipv4();
  }

  // Sleeps in poll steps until `d` has passed on the clock or the service is stopped.
  void wait(std::chrono::milliseconds d) const {
    const auto deadline = s_.clock.now() + d;
    while (running() && s_.clock.now() < deadline) std::this_thread::sleep_for(DISCOVERY_POLL_STEP);
  }

  // One set-up on `ip`: open the sockets, then announce and listen until the address goes away,
  // a receive fails or the service stops.
  void use_interface(const Ipv4Address& ip) {
    const std::string ip_text = ip.to_string();
    auto listener = open_listener(ip, s_.options);
    auto sender = open_sender(ip);
    if (!listener || !sender) {
      log()->warn("[DISCOVERY] Can't use {}: {}; retrying", ip_text,
                  !listener ? listener.error() : sender.error());
      return wait(DISCOVERY_RETRY_DELAY);
    }
    log()->info("[DISCOVERY] Using LAN interface {}", ip_text);
    set_this_device(s_.this_device,
                    NetworkDevice{ip_text, hostname_, s_.clock.system_ms(), {}, {}});

    const timeval timeout{
        0, static_cast<suseconds_t>(std::chrono::microseconds(DISCOVERY_POLL_STEP).count())};
    (void)::setsockopt(listener->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const sockaddr_in group = socket_address(s_.options.group, s_.options.port);

    auto last_check = s_.clock.now();
    std::optional<core::Clock::TimePoint> last_announce;
    while (running()) {
      if (s_.clock.now() - last_check >= LAN_RECHECK_INTERVAL) {
        last_check = s_.clock.now();
        const auto again = pick();
        if (!again || *again != ip) {
          log()->info("[DISCOVERY] LAN address {} went away", ip_text);
          return;
        }
      }
      if (!last_announce || s_.clock.now() - *last_announce >= ANNOUNCE_INTERVAL) {
        announce(sender->fd(), group, ip_text);
        last_announce = s_.clock.now();
      }
      if (!receive_one(listener->fd(), ip)) return;
    }
  }

  void announce(int fd, const sockaddr_in& group, const std::string& ip_text) {
    auto receivers = copy_receiver_adverts(s_.receivers.get());
    auto input = copy_input_advert(s_.input.get());
    if (auto slot = s_.this_device.lock(); slot && (*slot)->has_value()) {
      auto& self = ***slot;
      self.receivers = receivers;
      self.input = input;
      self.last_seen = s_.clock.system_ms();
    }
    const std::string text = build_announcement(ip_text, hostname_, receivers, input);
    if (::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                 sizeof group) < 0) {
      log()->debug("[DISCOVERY] Announce failed: {}", last_error());
    }
  }

  // One pass of the listener; false when the sockets must be made anew.
  bool receive_one(int fd, const Ipv4Address& ip) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC makes the call report the datagram's full length, so an over-long one is seen
    // as such instead of being parsed cut short.
    const ssize_t n = ::recvfrom(fd, buffer_.data(), buffer_.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
      return receive_failed(core::os_error_text(err));
    }
    if (static_cast<std::size_t>(n) > buffer_.size()) {
      // The socket is sound: the datagram alone is dropped. Pausing and rebuilding here would
      // let anyone on the LAN keep discovery down with one such datagram a second.
      oversized_dropped();
      return true;
    }
    if (from.sin_family != AF_INET) return true;
    const auto source = Ipv4Address::from_network_order(from.sin_addr.s_addr);
    auto record = parse_announcement(
        std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)),
        source.to_string(), s_.clock.system_ms());
    if (!record || source == ip) return true;
    record_device(s_.table, std::move(*record), s_.clock.system_ms());
    return true;
  }

  void oversized_dropped() {
    const auto now = s_.clock.now();
    if (!last_oversized_warning_ || now - *last_oversized_warning_ >= OVERSIZED_WARNING_INTERVAL) {
      last_oversized_warning_ = now;
      log()->warn("[DISCOVERY] Recv error: {}", core::os_error_text(EMSGSIZE));
    } else {
      log()->debug("[DISCOVERY] Recv error: {}", core::os_error_text(EMSGSIZE));
    }
  }

  bool receive_failed(const std::string& error) {
    log()->warn("[DISCOVERY] Recv error: {}", error);
    wait(RECV_ERROR_PAUSE);
    return false;
  }

  DiscoveryService::Shared& s_;
  std::string hostname_;
  std::vector<std::uint8_t> buffer_;
  std::optional<core::Clock::TimePoint> last_oversized_warning_;
};

}  // namespace

DiscoveryService::DiscoveryService(ReceiverAdvertListPtr receivers, InputAdvertSlotPtr input,
                                   core::Clock& clock, DiscoveryOptions options)
    : shared_(std::make_shared<Shared>(std::move(receivers), std::move(input), clock,
                                       std::move(options))) {}

DiscoveryService::~DiscoveryService() {
  stop();
}

void DiscoveryService::start() {
  if (shared_->running.exchange(true)) return;
  std::string hostname = shared_->options.hostname.value_or(local_hostname());
  try {
    thread_ = std::thread([shared = shared_, hostname = std::move(hostname)]() mutable {
      try {
        Loop(*shared, std::move(hostname)).run();
      } catch (const std::exception& e) {
        log()->error("[DISCOVERY] Discovery thread failed: {}", e.what());
      } catch (...) {
        log()->error("[DISCOVERY] Discovery thread failed");
      }
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

void DiscoveryService::stop() {
  if (!shared_->running.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
  clear_devices(shared_->table);
}

bool DiscoveryService::is_running() const {
  return shared_->running.load();
}

std::optional<NetworkDevice> DiscoveryService::this_device() const {
  return read_this_device(shared_->this_device);
}

std::vector<NetworkDevice> DiscoveryService::devices() const {
  return fresh_devices(shared_->table, shared_->clock.system_ms());
}

std::string local_hostname() {
  if (const char* env = std::getenv("COMPUTERNAME"); env != nullptr && is_valid_utf8(env)) {
    return env;
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0' && is_valid_utf8(buf)) {
    return buf;
  }
  return "Unknown";
}

}  // namespace vendaro::discovery
