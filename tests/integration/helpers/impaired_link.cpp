#include "helpers/impaired_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <queue>
#include <random>
#include <vector>

namespace vendaro::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* TUN_A = "vdtun-a";
constexpr const char* TUN_B = "vdtun-b";

int open_tun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Pending {
  Clock::time_point due;
  std::uint64_t order;
  std::vector<std::uint8_t> packet;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

}  // namespace

tl::expected<std::unique_ptr<ImpairedLink>, std::string> ImpairedLink::create(
    const NetnsPair& pair, Impairment impairment) {
  std::unique_ptr<ImpairedLink> link(new ImpairedLink());
  link->pair_ = &pair;
  link->impairment_ = impairment;
  auto a = run_in_netns(pair.a(), [&] { link->tun_a_ = open_tun(TUN_A); });
  auto b = run_in_netns(pair.b(), [&] { link->tun_b_ = open_tun(TUN_B); });
  if (!a || !b || link->tun_a_ < 0 || link->tun_b_ < 0) {
    return tl::unexpected(std::string("cannot make the TUN devices"));
  }
  const std::string a_ip = NetnsPair::ADDRESS_A;
  const std::string b_ip = NetnsPair::ADDRESS_B;
  bool ok = pair.ip(pair.a(), std::string("link set ") + TUN_A + " up") &&
            pair.ip(pair.b(), std::string("link set ") + TUN_B + " up") &&
            pair.sysctl(pair.a(), "net.ipv4.conf.all.rp_filter=0") &&
            pair.sysctl(pair.b(), "net.ipv4.conf.all.rp_filter=0") &&
            pair.sysctl(pair.a(), std::string("net.ipv4.conf.") + TUN_A + ".rp_filter=0") &&
            pair.sysctl(pair.b(), std::string("net.ipv4.conf.") + TUN_B + ".rp_filter=0") &&
            pair.ip(pair.a(), "route add " + b_ip + "/32 dev " + TUN_A + " src " + a_ip) &&
            pair.ip(pair.b(), "route add " + a_ip + "/32 dev " + TUN_B + " src " + b_ip);
  if (!ok) return tl::unexpected(std::string("cannot route through the TUN devices"));
  link->thread_ = std::thread([l = link.get()] { l->run(); });
  return link;
}

ImpairedLink::~ImpairedLink() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Closing a TUN device that is not persistent removes it, and its routes with it.
  if (tun_a_ >= 0) ::close(tun_a_);
  if (tun_b_ >= 0) ::close(tun_b_);
}

void ImpairedLink::run() {
  std::mt19937_64 rng(0x5eed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
  std::uint64_t order = 0;
  std::array<std::uint8_t, 65536> buf{};
  while (!stop_) {
    const auto now = Clock::now();
    while (!queue.empty() && queue.top().due <= now) {
      const auto& p = queue.top();
      (void)::write(tun_b_, p.packet.data(), p.packet.size());
      ++forwarded_;
      queue.pop();
    }
    int timeout_ms = 1;
    pollfd fds[2] = {{tun_a_, POLLIN, 0}, {tun_b_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        ssize_t n = ::read(tun_a_, buf.data(), buf.size());
        if (n <= 0) break;
        if (unit(rng) < impairment_.loss) {
          ++dropped_;
          continue;
        }
        const double spread =
            (unit(rng) * 2.0 - 1.0) * static_cast<double>(impairment_.jitter.count());
        auto delay = impairment_.delay + std::chrono::microseconds(static_cast<long long>(spread));
        if (delay.count() < 0) delay = std::chrono::microseconds(0);
        queue.push({Clock::now() + delay, order++,
                    std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        ssize_t n = ::read(tun_b_, buf.data(), buf.size());
        if (n <= 0) break;
        (void)::write(tun_a_, buf.data(), static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace vendaro::test
