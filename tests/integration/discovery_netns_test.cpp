// Discovery between two machines, each in its own network namespace joined by a veth pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/json.h"
#include "discovery/announcement.h"
#include "discovery/json.h"
#include "discovery/service.h"
#include "helpers/netns.h"
#include "helpers/testhost.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::test {
namespace {

using namespace std::chrono_literals;
using discovery::DiscoveryOptions;
using discovery::DiscoveryService;
using discovery::InputAdvert;
using discovery::InputAdvertSlot;
using discovery::NetworkDevice;
using discovery::ReceiverAdvert;
using discovery::ReceiverAdvertList;
using Clock = std::chrono::steady_clock;

std::uint64_t wall_ms() {
  return core::system_clock().system_ms();
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 20ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// ---- reading the command answers ----

std::optional<NetworkDevice> device_from_json(const core::json::Value& v) {
  if (v.type != core::json::Type::Object || v.members.size() != 5) return std::nullopt;
  static const char* keys[] = {"ip", "hostname", "last_seen", "receivers", "input"};
  for (std::size_t i = 0; i < 5; ++i) {
    if (v.members[i].first != keys[i]) return std::nullopt;
  }
  NetworkDevice d;
  d.ip = v.members[0].second.str;
  d.hostname = v.members[1].second.str;
  d.last_seen = v.members[2].second.u;
  for (const auto& r : v.members[3].second.items) {
    if (r.members.size() != 2) return std::nullopt;
    d.receivers.push_back({r.members[0].second.str, r.members[1].second.str});
  }
  const auto& in = v.members[4].second;
  if (in.type == core::json::Type::Object) {
    InputAdvert advert{in.members.at(0).second.str, {}};
    for (const auto& t : in.members.at(1).second.items) advert.needs.push_back(t.str);
    d.input = advert;
  }
  return d;
}

std::vector<NetworkDevice> network_devices(const TestHost& host) {
  const auto answer = host.invoke("get_network_devices");
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (answer.status != 200) return {};
  auto parsed = core::json::parse(answer.body);
  EXPECT_TRUE(parsed && parsed->type == core::json::Type::Array) << answer.body;
  std::vector<NetworkDevice> out;
  if (!parsed) return out;
  for (const auto& item : parsed->items) {
    auto d = device_from_json(item);
    EXPECT_TRUE(d) << answer.body;
    if (d) out.push_back(*d);
  }
  return out;
}

std::optional<NetworkDevice> this_device(const TestHost& host) {
  const auto answer = host.invoke("get_this_device");
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (answer.status != 200 || answer.body == "null") return std::nullopt;
  auto parsed = core::json::parse(answer.body);
  if (!parsed) return std::nullopt;
  return device_from_json(*parsed);
}

std::string device_json(const std::optional<NetworkDevice>& d) {
  core::json::Writer w;
  discovery::write_optional_network_device(w, d);
  return w.take();
}

std::optional<NetworkDevice> find_ip(const std::vector<NetworkDevice>& list,
                                     const std::string& ip) {
  for (const auto& d : list) {
    if (d.ip == ip) return d;
  }
  return std::nullopt;
}

// ---- sending raw datagrams from inside a namespace ----

// Sends each payload from `source` (an address of the namespace) to the discovery group.
void send_datagrams(const std::string& ns, const std::string& source,
                    const std::vector<std::string>& payloads) {
  auto ran = run_in_netns(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, source.c_str(), &local.sin_addr), 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source;
    in_addr iface = local.sin_addr;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface), 0);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(discovery::DISCOVERY_PORT);
    group.sin_addr.s_addr = discovery::DISCOVERY_GROUP.to_network_order();
    for (const auto& p : payloads) {
      EXPECT_EQ(
          ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
          static_cast<ssize_t>(p.size()));
    }
    ::close(fd);
  });
  ASSERT_TRUE(ran) << ran.error();
}

// The kernel's arrival times of the announcements from `from` heard inside `ns`, until `count`
// have come or `limit` has passed. The kernel stamps each datagram as it arrives, so the
// figures do not depend on when this thread gets to read them.
std::vector<std::chrono::nanoseconds> announcement_arrivals(const std::string& ns,
                                                            const std::string& local,
                                                            const std::string& from,
                                                            std::size_t count,
                                                            std::chrono::milliseconds limit) {
  std::vector<std::chrono::nanoseconds> out;
  auto ran = run_in_netns(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(discovery::DISCOVERY_PORT);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = discovery::DISCOVERY_GROUP.to_network_order();
    ASSERT_EQ(::inet_pton(AF_INET, local.c_str(), &join.imr_interface), 1);
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    timeval step{0, 200'000};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step), 0);
    const auto end = Clock::now() + limit;
    while (out.size() < count && Clock::now() < end) {
      char data[2048];
      char control[256];
      sockaddr_in source{};
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_name = &source;
      msg.msg_namelen = sizeof source;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &msg, 0);
      if (n < 16 || std::string_view(data, 16) != "VENDARO:ANNOUNCE") continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
      if (from != text) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec at{};
          std::memcpy(&at, CMSG_DATA(c), sizeof at);
          out.push_back(std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec));
        }
      }
    }
    ::close(fd);
  });
  EXPECT_TRUE(ran) << ran.error();
  return out;
}

// ---- fixture ----

class DiscoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
    auto made = NetnsPair::create("vdisc");
    ASSERT_TRUE(made) << made.error();
    pair_ = std::move(*made);
    work_ = std::filesystem::temp_directory_path() /
            ("vendaro-discovery-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
  }

  void TearDown() override {
    services_.clear();
    hosts_.clear();
    pair_.reset();
    if (!HasFailure() && !work_.empty()) std::filesystem::remove_all(work_);
  }

  TestHost& start_host(const std::string& ns, const std::string& name) {
    auto host = TestHost::start(ns, work_ / name, {{"COMPUTERNAME", name}});
    if (!host) {
      ADD_FAILURE() << host.error();
      throw std::runtime_error(host.error());
    }
    hosts_.push_back(std::move(*host));
    return *hosts_.back();
  }

  static std::string log_text(const TestHost& host) {
    std::ifstream in(host.log_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  struct InProcess {
    std::shared_ptr<ReceiverAdvertList> receivers = std::make_shared<ReceiverAdvertList>();
    std::shared_ptr<InputAdvertSlot> input = std::make_shared<InputAdvertSlot>();
    std::unique_ptr<DiscoveryService> service;
  };

  // A service of our own inside `ns`: its thread and sockets live in that namespace.
  InProcess& start_service(const std::string& ns, const std::string& hostname) {
    auto p = std::make_unique<InProcess>();
    DiscoveryOptions o;
    o.hostname = hostname;
    p->service = std::make_unique<DiscoveryService>(p->receivers, p->input, core::system_clock(),
                                                    std::move(o));
    auto ran = run_in_netns(ns, [&] { p->service->start(); });
    EXPECT_TRUE(ran) << ran.error();
    services_.push_back(std::move(p));
    return *services_.back();
  }

  static void restart(InProcess& p, const std::string& ns) {
    auto ran = run_in_netns(ns, [&] { p.service->start(); });
    EXPECT_TRUE(ran) << ran.error();
  }

  std::unique_ptr<NetnsPair> pair_;
  std::filesystem::path work_;
  std::vector<std::unique_ptr<TestHost>> hosts_;
  std::vector<std::unique_ptr<InProcess>> services_;
};

TEST_F(DiscoveryNetns, TwoHostsFindEachOtherAndForgetAStoppedOne) {
  auto& a = start_host(pair_->a(), "host-a");
  const auto b_spawned = Clock::now();
  auto& b = start_host(pair_->b(), "host-b");
  ASSERT_FALSE(HasFailure());
  // The host is ready once its setup step has started discovery.
  const auto b_ready = Clock::now();

  // Each sees the other, with the address its datagrams come from and its host name.
  std::vector<NetworkDevice> seen_by_a, seen_by_b;
  const bool found = eventually(
      [&] {
        seen_by_a = network_devices(a);
        seen_by_b = network_devices(b);
        return find_ip(seen_by_a, NetnsPair::ADDRESS_B) && find_ip(seen_by_b, NetnsPair::ADDRESS_A);
      },
      3s, 5ms);
  const auto found_at = Clock::now();
  ASSERT_TRUE(found) << log_text(a) << log_text(b);
  const auto ms = [](auto d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_LE(ms(found_at - b_ready), 1100)
      << "found " << ms(found_at - b_ready) << " ms after the second host was ready, "
      << ms(found_at - b_spawned) << " ms after it was spawned";
  EXPECT_EQ(find_ip(seen_by_a, NetnsPair::ADDRESS_B)->hostname, "host-b");
  EXPECT_EQ(find_ip(seen_by_b, NetnsPair::ADDRESS_A)->hostname, "host-a");

  // Own announcements come back through the loop-back and are ignored.
  for (int i = 0; i < 15; ++i) {
    const auto la = network_devices(a);
    const auto lb = network_devices(b);
    EXPECT_EQ(la.size(), 1u);
    EXPECT_EQ(lb.size(), 1u);
    EXPECT_FALSE(find_ip(la, NetnsPair::ADDRESS_A));
    EXPECT_FALSE(find_ip(lb, NetnsPair::ADDRESS_B));
    std::this_thread::sleep_for(100ms);
  }

  // This device is the chosen LAN address, refreshed by every announcement.
  const auto self_a = this_device(a);
  const auto self_b = this_device(b);
  ASSERT_TRUE(self_a && self_b);
  EXPECT_EQ(self_a->ip, NetnsPair::ADDRESS_A);
  EXPECT_EQ(self_a->hostname, "host-a");
  EXPECT_EQ(self_b->ip, NetnsPair::ADDRESS_B);
  EXPECT_EQ(self_b->hostname, "host-b");
  EXPECT_LE(wall_ms() - self_a->last_seen, 1500u);

  // A stopped host is forgotten 5 s after its last announcement.
  const auto before = find_ip(network_devices(a), NetnsPair::ADDRESS_B);
  ASSERT_TRUE(before);
  const std::uint64_t last_seen_before = before->last_seen;
  auto code = b.quit();
  ASSERT_TRUE(code) << log_text(b);
  EXPECT_EQ(*code, 0);
  const std::uint64_t quit_at = wall_ms();
  std::uint64_t gone_at = 0;
  ASSERT_TRUE(eventually(
      [&] {
        if (find_ip(network_devices(a), NetnsPair::ADDRESS_B)) return false;
        gone_at = wall_ms();
        return true;
      },
      8s, 50ms));
  EXPECT_GE(gone_at, last_seen_before + discovery::DEVICE_TTL_MS);
  EXPECT_LE(gone_at, quit_at + discovery::DEVICE_TTL_MS + 400);
  EXPECT_TRUE(this_device(a));
}

TEST_F(DiscoveryNetns, AdvertsInTheHoldersReachTheOtherHostOnTheNextAnnouncement) {
  auto& ours = start_service(pair_->a(), "adverts-a");
  auto& b = start_host(pair_->b(), "host-b");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually(
      [&] { return find_ip(network_devices(b), NetnsPair::ADDRESS_A).has_value(); }, 3s));
  const auto plain = *find_ip(network_devices(b), NetnsPair::ADDRESS_A);
  EXPECT_EQ(plain.hostname, "adverts-a");
  EXPECT_TRUE(plain.receivers.empty());
  EXPECT_FALSE(plain.input);

  const std::vector<ReceiverAdvert> receivers{{"rx-1", "Living room"}, {"rx-2", "  "}};
  const InputAdvert input{"0123456789abcdef", {"consent", "Bad", "input"}};
  **ours.receivers->lock() = receivers;
  **ours.input->lock() = input;
  const auto written = Clock::now();

  NetworkDevice heard;
  ASSERT_TRUE(eventually(
      [&] {
        const auto d = find_ip(network_devices(b), NetnsPair::ADDRESS_A);
        if (!d || !d->input) return false;
        heard = *d;
        return true;
      },
      3s))
      << b.invoke("get_network_devices").body << "\n"
      << device_json(ours.service->this_device());
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - written).count(),
            1200);
  EXPECT_EQ(heard.receivers,
            (std::vector<ReceiverAdvert>{{"rx-1", "Living room"}, {"rx-2", "rx-2"}}));
  EXPECT_EQ(heard.input, (InputAdvert{"0123456789ABCDEF", {"consent", "input"}}));

  // This device's own record carries the holders as they stand.
  const auto self = ours.service->this_device();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ip, NetnsPair::ADDRESS_A);
  EXPECT_EQ(self->receivers, receivers);
  EXPECT_EQ(self->input, input);

  // Clearing the slot withdraws the input advert on the next announcement.
  **ours.input->lock() = std::nullopt;
  EXPECT_TRUE(eventually(
      [&] {
        const auto d = find_ip(network_devices(b), NetnsPair::ADDRESS_A);
        return d.has_value() && !d->input;
      },
      3s));

  // The other way round: our service sees the test host.
  const auto ours_sees = ours.service->devices();
  ASSERT_EQ(ours_sees.size(), 1u);
  EXPECT_EQ(ours_sees[0].ip, NetnsPair::ADDRESS_B);
  EXPECT_EQ(ours_sees[0].hostname, "host-b");
}

TEST_F(DiscoveryNetns, AnnouncementsGoOutOneIntervalApart) {
  start_service(pair_->a(), "steady-a");
  const auto arrivals =
      announcement_arrivals(pair_->b(), NetnsPair::ADDRESS_B, NetnsPair::ADDRESS_A, 7, 15s);
  ASSERT_EQ(arrivals.size(), 7u);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    gaps.push_back(
        std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
  std::ostringstream shown;
  for (double g : gaps) shown << " " << std::lround(g);
  std::cout << "announcement intervals, ms:" << shown.str() << "\n";
  // Never sooner than the interval (the slack covers the stamps' own jitter), and not waiting
  // for the listener's poll step on top of it: most gaps are the interval itself.
  for (double g : gaps) EXPECT_GE(g, 990.0) << shown.str();
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LE(gaps[gaps.size() / 2], 1030.0) << shown.str();
}

TEST_F(DiscoveryNetns, HostileDatagramsAreDroppedAndTheTableStaysBounded) {
  testing::LogCapture logs("vendaro_lib::discovery");
  // Seventy extra source addresses for the flood below, made before anything is timed.
  for (int i = 10; i < 80; ++i) {
    ASSERT_TRUE(pair_->ip(pair_->b(), "addr add 10.77.0." + std::to_string(i) + "/24 dev eth0"));
  }
  auto& ours = start_service(pair_->a(), "victim");
  ASSERT_TRUE(eventually([&] { return ours.service->this_device().has_value(); }, 3s));

  // Junk from the other namespace: none of it makes an entry.
  send_datagrams(pair_->b(), NetnsPair::ADDRESS_B,
                 {"", "VENDARO:ANNOUNCE", "VENDARO:ANNOUNCE|x", "vendaro:announce|1.2.3.4|h",
                  std::string("VENDARO:ANNOUNCE|1.2.3.4|bad\xff\xfe"), std::string(8192, '|'),
                  std::string(4000, '\0')});
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(ours.service->devices().empty());

  // A well-formed one that lies about its address is listed under its source address.
  send_datagrams(pair_->b(), NetnsPair::ADDRESS_B, {"VENDARO:ANNOUNCE|10.1.1.1|liar\t\x01"});
  ASSERT_TRUE(eventually([&] { return ours.service->devices().size() == 1; }, 2s));
  EXPECT_EQ(ours.service->devices()[0].ip, NetnsPair::ADDRESS_B);
  EXPECT_EQ(ours.service->devices()[0].hostname, "liar");

  // Seventy senders besides the first: the table never holds more than 64.
  for (int i = 10; i < 80; ++i) {
    send_datagrams(pair_->b(), "10.77.0." + std::to_string(i),
                   {"VENDARO:ANNOUNCE|x|flood-" + std::to_string(i)});
  }
  ASSERT_TRUE(eventually([&] { return ours.service->devices().size() == 64; }, 3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ours.service->devices().size(), discovery::MAX_DISCOVERED_DEVICES);
  EXPECT_EQ(logs.count("[DISCOVERY] Ignoring 10.77.0.79: too many devices"), 1u);

  // Over-long datagrams are never parsed and only dropped: one warning for the burst, the
  // sockets stay, and the next announcement is heard at once.
  const std::string big = "VENDARO:ANNOUNCE|x|big" + std::string(9000, 'x');
  send_datagrams(pair_->b(), NetnsPair::ADDRESS_B, {big, big, big});
  ASSERT_TRUE(eventually(
      [&] { return logs.count("[DISCOVERY] Recv error: Message too long (os error 90)") == 3; },
      2s));
  std::size_t warnings = 0;
  for (const auto& r : logs.records())
    if (r.text == "[DISCOVERY] Recv error: Message too long (os error 90)" &&
        r.level == spdlog::level::warn)
      ++warnings;
  EXPECT_EQ(warnings, 1u);
  send_datagrams(pair_->b(), NetnsPair::ADDRESS_B, {"VENDARO:ANNOUNCE|x|after-big"});
  EXPECT_TRUE(eventually(
      [&] {
        const auto list = ours.service->devices();
        const auto d = find_ip(list, NetnsPair::ADDRESS_B);
        return d.has_value() && d->hostname == "after-big";
      },
      2s));
  EXPECT_EQ(logs.count("[DISCOVERY] Using LAN interface 10.77.0.1"), 1u) << "no new sockets";
  EXPECT_TRUE(ours.service->is_running());
}

TEST_F(DiscoveryNetns, AddressChangesAndOutagesAreFollowed) {
  testing::LogCapture logs("vendaro_lib::discovery");
  auto& a = start_service(pair_->a(), "a");
  auto& b = start_service(pair_->b(), "b");
  ASSERT_TRUE(eventually(
      [&] { return a.service->devices().size() == 1 && b.service->devices().size() == 1; }, 3s));

  // b moves from .2 to .3: it says so, sets up again and is listed as a new device.
  ASSERT_TRUE(pair_->sysctl(pair_->b(), "net.ipv4.conf.eth0.promote_secondaries=1"));
  ASSERT_TRUE(pair_->ip(pair_->b(), "addr add 10.77.0.3/24 dev eth0"));
  ASSERT_TRUE(pair_->ip(pair_->b(), "addr del 10.77.0.2/24 dev eth0"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto self = b.service->this_device();
        return self && self->ip == "10.77.0.3";
      },
      5s));
  EXPECT_EQ(logs.count("[DISCOVERY] LAN address 10.77.0.2 went away"), 1u);
  EXPECT_EQ(logs.count("[DISCOVERY] Using LAN interface 10.77.0.3"), 1u);
  ASSERT_TRUE(
      eventually([&] { return find_ip(a.service->devices(), "10.77.0.3").has_value(); }, 2s));
  EXPECT_EQ(a.service->devices().front().ip, NetnsPair::ADDRESS_B);  // old entry, until it expires
  ASSERT_TRUE(eventually([&] { return a.service->devices().size() == 1; }, 6s));
  EXPECT_EQ(a.service->devices().front().ip, "10.77.0.3");

  // b loses its only address: no record of its own, but the table answers until expiry.
  ASSERT_TRUE(pair_->ip(pair_->b(), "addr flush dev eth0"));
  ASSERT_TRUE(eventually([&] { return !b.service->this_device(); }, 5s));
  EXPECT_EQ(logs.count("[DISCOVERY] No LAN interface yet; waiting for one"), 1u);
  const auto still = b.service->devices();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].ip, NetnsPair::ADDRESS_A);
  ASSERT_TRUE(eventually([&] { return b.service->devices().empty(); }, 6s));

  // The address comes back and b is found again.
  ASSERT_TRUE(pair_->ip(pair_->b(), "addr add 10.77.0.2/24 dev eth0"));
  ASSERT_TRUE(pair_->ip(pair_->b(), "route replace 224.0.0.0/4 dev eth0"));
  EXPECT_TRUE(eventually(
      [&] { return find_ip(a.service->devices(), NetnsPair::ADDRESS_B).has_value(); }, 5s));
  EXPECT_TRUE(eventually(
      [&] { return find_ip(b.service->devices(), NetnsPair::ADDRESS_A).has_value(); }, 3s));
  EXPECT_EQ(logs.count("[DISCOVERY] No LAN interface yet; waiting for one"), 1u);
}

TEST_F(DiscoveryNetns, StopEmptiesTheTableKeepsThisDeviceAndStartRunsAgain) {
  auto& a = start_service(pair_->a(), "a");
  auto& b = start_service(pair_->b(), "b");
  ASSERT_TRUE(eventually([&] { return a.service->devices().size() == 1; }, 3s));

  const auto stop_began = Clock::now();
  a.service->stop();
  EXPECT_LE(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_began).count(),
      400);
  EXPECT_TRUE(a.service->devices().empty());
  const auto kept = a.service->this_device();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ip, NetnsPair::ADDRESS_A);
  a.service->stop();

  // b forgets a once its announcements stop.
  ASSERT_TRUE(eventually([&] { return b.service->devices().empty(); }, 6s));

  restart(a, pair_->a());
  EXPECT_TRUE(eventually([&] { return a.service->devices().size() == 1; }, 3s));
  EXPECT_TRUE(eventually([&] { return b.service->devices().size() == 1; }, 3s));
}

}  // namespace
}  // namespace vendaro::test
