#include "discovery/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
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
#include "net/udp.h"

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

using SocketResult = tl::expected<net::UdpSocket, std::string>;

SocketResult open_listener(const Ipv4Address& ip, const DiscoveryOptions& o) {
  auto sock = net::UdpSocket::open(AF_INET);
  if (!sock) return tl::unexpected(sock.error().text);
  if (auto r = sock->set_reuse_address(true); !r) return tl::unexpected(r.error().text);
  if (auto r = sock->bind(net::SocketAddress::ipv4(Ipv4Address{}.to_network_order(), o.port)); !r) {
    return tl::unexpected(r.error().text);
  }
  if (auto r = sock->join_multicast_v4(o.group.to_network_order(), ip.to_network_order()); !r) {
    log()->warn("[DISCOVERY] Failed to join multicast on {}: {}, falling back to default interface",
                ip.to_string(), r.error().text);
    if (auto any = sock->join_multicast_v4(o.group.to_network_order(), htonl(INADDR_ANY)); !any) {
      return tl::unexpected(any.error().text);
    }
  }
  return std::move(*sock);
}

SocketResult open_sender(const Ipv4Address& ip) {
  auto sock = net::UdpSocket::open(AF_INET);
  if (!sock) return tl::unexpected(sock.error().text);
  if (auto r = sock->bind(net::SocketAddress::ipv4(ip.to_network_order(), 0)); !r) {
    return tl::unexpected(r.error().text);
  }
  if (auto r = sock->set_multicast_loop_v4(true); !r) return tl::unexpected(r.error().text);
  if (auto r = sock->set_multicast_interface_v4(ip.to_network_order()); !r) {
    return tl::unexpected(r.error().text);
  }
  return std::move(*sock);
}

// A flood of over-long datagrams is warned about once in this interval, the rest at debug.
constexpr std::chrono::seconds OVERSIZED_WARNING_INTERVAL{1};
constexpr std::chrono::milliseconds MIN_READ_TIMEOUT{1};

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

    read_timeout_.reset();
    wait_at_most(*listener, DISCOVERY_POLL_STEP);
    const auto group =
        net::SocketAddress::ipv4(s_.options.group.to_network_order(), s_.options.port);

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
        announce(*sender, group, ip_text);
        last_announce = s_.clock.now();
      }
      // The last pass before an announcement waits only until it is due, so announcements go
      // out a second apart rather than up to a poll step later.
      wait_at_most(*listener, ANNOUNCE_INTERVAL - (s_.clock.now() - *last_announce));
      if (!receive_one(*listener, ip)) return;
    }
  }

  // Sets the listener's read time-out to `d`, kept within 1 ms and one poll step (a zero
  // time-out would never end); a failure to set it is ignored.
  void wait_at_most(net::UdpSocket& listener, core::Clock::TimePoint::duration d) {
    const auto t = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(d),
                              std::chrono::microseconds(MIN_READ_TIMEOUT),
                              std::chrono::microseconds(DISCOVERY_POLL_STEP));
    if (read_timeout_ == t) return;
    read_timeout_ = t;
    (void)listener.set_read_timeout(t);
  }

  void announce(net::UdpSocket& sender, const net::SocketAddress& group,
                const std::string& ip_text) {
    auto receivers = copy_receiver_adverts(s_.receivers.get());
    auto input = copy_input_advert(s_.input.get());
    if (auto slot = s_.this_device.lock(); slot && (*slot)->has_value()) {
      auto& self = ***slot;
      self.receivers = receivers;
      self.input = input;
      self.last_seen = s_.clock.system_ms();
    }
    const std::string text = build_announcement(ip_text, hostname_, receivers, input);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto r = sender.send_to({bytes, text.size()}, group); !r) {
      log()->debug("[DISCOVERY] Announce failed: {}", core::os_error_text(r.error()));
    }
  }

  // One pass of the listener; false when the sockets must be made anew.
  bool receive_one(net::UdpSocket& listener, const Ipv4Address& ip) {
    auto received = listener.receive(buffer_);
    if (!received) {
      const int err = received.error();
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return true;
      return receive_failed(core::os_error_text(err));
    }
    if (received->truncated) {
      // The socket is sound: the datagram alone is dropped. Pausing and rebuilding here would
      // let anyone on the LAN keep discovery down with one such datagram a second.
      oversized_dropped();
      return true;
    }
    if (received->from.family() != AF_INET) return true;
    const auto source = Ipv4Address::from_network_order(
        reinterpret_cast<const sockaddr_in*>(&received->from.storage)->sin_addr.s_addr);
    auto record = parse_announcement(std::span<const std::uint8_t>(buffer_.data(), received->size),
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
  std::optional<std::chrono::microseconds> read_timeout_;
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
