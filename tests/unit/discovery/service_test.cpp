#include "discovery/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "unit/helpers/log_capture.h"

namespace vendaro::discovery {
namespace {

using namespace std::chrono_literals;

// Waits on real time for something the discovery thread does; the loop itself runs on the
// manual clock, so this only bounds a broken test.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct NoLan {
  std::atomic<int> calls{0};
  AddressPicker picker() {
    return [this]() -> std::optional<Ipv4Address> {
      ++calls;
      return std::nullopt;
    };
  }
};

DiscoveryService make_service(core::Clock& clock, NoLan& lan) {
  DiscoveryOptions o;
  o.pick_address = lan.picker();
  o.hostname = "unit";
  return DiscoveryService(std::make_shared<ReceiverAdvertList>(),
                          std::make_shared<InputAdvertSlot>(), clock, std::move(o));
}

TEST(DiscoveryService, WithoutALanAddressLogsTheOutageOnceAndRetriesEveryThreeSeconds) {
  core::ManualClock clock;
  NoLan lan;
  testing::LogCapture logs("vendaro_lib::discovery");
  auto service = make_service(clock, lan);
  service.start();
  ASSERT_TRUE(eventually([&] { return lan.calls >= 1; }));
  // Nothing more happens until the retry delay has passed on the clock.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(lan.calls, 1);
  for (int attempt = 2; attempt <= 4; ++attempt) {
    clock.advance(DISCOVERY_RETRY_DELAY);
    ASSERT_TRUE(eventually([&] { return lan.calls >= attempt; }));
  }
  service.stop();
  EXPECT_EQ(logs.count("[DISCOVERY] No LAN interface yet; waiting for one"), 1u);
  EXPECT_FALSE(service.this_device());
  EXPECT_TRUE(service.devices().empty());
}

TEST(DiscoveryService, StartAndStopAreIdempotentAndRestartable) {
  core::ManualClock clock;
  NoLan lan;
  auto service = make_service(clock, lan);
  EXPECT_FALSE(service.is_running());
  service.stop();  // stopped: nothing happens
  service.start();
  service.start();  // running: nothing happens
  EXPECT_TRUE(service.is_running());
  ASSERT_TRUE(eventually([&] { return lan.calls >= 1; }));
  service.stop();
  service.stop();
  EXPECT_FALSE(service.is_running());
  const int before = lan.calls;
  service.start();
  ASSERT_TRUE(eventually([&] { return lan.calls > before; }));
  EXPECT_TRUE(service.is_running());
}

TEST(DiscoveryService, StopEndsAWaitWithoutTheClockMoving) {
  core::ManualClock clock;
  NoLan lan;
  auto service = make_service(clock, lan);
  service.start();
  ASSERT_TRUE(eventually([&] { return lan.calls >= 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    service.stop();
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return stopped.load(); }, 2s));
  stopper.join();
}

TEST(DiscoveryService, DestructorStopsTheThread) {
  core::ManualClock clock;
  NoLan lan;
  {
    auto service = make_service(clock, lan);
    service.start();
    ASSERT_TRUE(eventually([&] { return lan.calls >= 1; }));
  }
  const int after = lan.calls;
  clock.advance(DISCOVERY_RETRY_DELAY * 3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lan.calls, after);
}

TEST(DiscoveryService, MissingHoldersAreTolerated) {
  core::ManualClock clock;
  NoLan lan;
  DiscoveryOptions o;
  o.pick_address = lan.picker();
  DiscoveryService service(nullptr, nullptr, clock, std::move(o));
  service.start();
  ASSERT_TRUE(eventually([&] { return lan.calls >= 1; }));
  service.stop();
}

TEST(LocalHostname, TakesComputerNameUnchangedEvenWhenEmpty) {
  {
    EnvVar env("COMPUTERNAME", "  Studio PC ");
    EXPECT_EQ(local_hostname(), "  Studio PC ");
  }
  {
    EnvVar env("COMPUTERNAME", "");
    EXPECT_EQ(local_hostname(), "");
  }
}

TEST(LocalHostname, FallsBackToTheSystemNameWhenUnsetOrNotUtf8) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  const std::string system = buf[0] != '\0' ? buf : "Unknown";
  {
    EnvVar env("COMPUTERNAME", nullptr);
    EXPECT_EQ(local_hostname(), system);
  }
  {
    EnvVar env("COMPUTERNAME", "bad\xff");
    EXPECT_EQ(local_hostname(), system);
  }
}

}  // namespace
}  // namespace vendaro::discovery
