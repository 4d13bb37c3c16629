#include "input/control/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "input/control/controller.h"
#include "support/loopback.h"
#include "unit/input/helpers/link_peers.h"

namespace vendaro::input {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A target on loopback that runs a script over each link it accepts.
class ScriptedTarget {
 public:
  using Script = std::function<void(SecureLink&, int connection)>;
  explicit ScriptedTarget(Script script, bool handshake = true) : script_(std::move(script)) {
    thread_ = std::thread([this, handshake] {
      while (!stop_) {
        auto s = listener_.socket().accept(20ms);
        if (!s || !*s) continue;
        int n = ++connections_;
        if (!handshake) {
          held_.push_back(std::move((*s)->stream));
          continue;
        }
        auto link = secure_handshake(std::move((*s)->stream), identity_, "Target", false);
        if (link) {
          fingerprint_ = link->peer_fingerprint;
          code_ = link->code;
          script_(*link, n);
        }
      }
    });
  }
  ~ScriptedTarget() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  int connections() const { return connections_; }
  std::uint32_t code() const { return code_; }
  const DeviceIdentity& identity() const { return identity_; }
  std::atomic<bool> stop_{false};

 private:
  DeviceIdentity identity_ = test::make_identity();
  vendaro::testing::LoopbackListener listener_;
  Script script_;
  std::vector<net::TcpStream> held_;
  std::atomic<int> connections_{0};
  std::atomic<std::uint32_t> code_{0};
  std::string fingerprint_;
  std::thread thread_;
};

// Answers pings and collects the other messages until the link ends (or the first of them).
std::vector<InputMessage> serve(SecureLink& link, std::atomic<bool>& stop, bool first = false) {
  std::vector<InputMessage> got;
  while (!stop) {
    auto m = link.receive();
    if (!m) break;
    if (m->is<InputMessage::Ping>()) {
      if (!link.send(InputMessage::Pong{})) break;
    } else {
      got.push_back(*m);
      if (first) break;
    }
  }
  return got;
}

class LinkWorker : public ::testing::Test {
 protected:
  void start(InputTarget target, std::uint16_t port, bool confirmed = false) {
    target_ = target;
    auto e = std::make_shared<LinkEnvironment>();
    e->identity = test::make_identity();
    e->device_name = "Controller";
    e->settings_snapshot = [this, confirmed] {
      InputSettings s;
      s.targets = {target_};
      s.targets[0].confirmed = confirmed;
      return s;
    };
    e->set_target_fingerprint = [this](const std::string&, const std::string& fp) {
      std::lock_guard l(mu_);
      learned_ = fp;
    };
    e->connect = [this, e_id = e->identity, port](const std::string& address,
                                                  const LinkEnvironment::SocketSeen& seen) {
      ++attempts_;
      return dial_target(address, e_id, "Controller", seen, [port] {
        LinkOptions o;
        o.port = port;
        return o;
      }());
    };
    e->clock = &clock_;
    e->wait_slice = 1ms;
    env_ = e;
    {
      auto t = shared_->targets.lock();
      (**t)[target.id] = TargetStatus{target.id, target.name, target.ip};
    }
    link_ = std::make_unique<TargetLink>(target.id, target);
    ASSERT_TRUE(link_->start(shared_, env_));
  }
  TargetStatus status() { return (*shared_->targets.lock())->at(target_.id); }
  bool state_is(LinkState s) {
    return eventually([&] { return status().state == s; });
  }
  void TearDown() override {
    if (link_) link_->stop();
  }

  core::ManualClock clock_;
  std::shared_ptr<ControllerShared> shared_ = std::make_shared<ControllerShared>(nullptr, clock_);
  std::shared_ptr<const LinkEnvironment> env_;
  std::unique_ptr<TargetLink> link_;
  InputTarget target_;
  std::atomic<int> attempts_{0};
  std::mutex mu_;
  std::string learned_;
};

TEST_F(LinkWorker, NewTargetPairsThroughApprovalThereAndTheCodeConfirmedHere) {
  std::atomic<bool> approve{false};
  std::atomic<bool> done{false};
  std::vector<InputMessage> received;
  std::atomic<bool> served{false};
  ScriptedTarget target([&](SecureLink& link, int) {
    link.send(InputMessage::PairingPending{123});
    while (!approve && !done) std::this_thread::sleep_for(5ms);
    link.send(InputMessage::PairingAccepted{});
    received = serve(link, done, true);
    served = true;
  });
  start({"t", "Target", "127.0.0.1", std::nullopt, {}, true}, target.port());

  ASSERT_TRUE(state_is(LinkState::awaiting_approval));
  EXPECT_EQ(status().pairing_code, target.code()) << "the link's own code is shown";
  EXPECT_TRUE(status().needs_confirmation);
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(learned_, target.identity().fingerprint());
  }
  EXPECT_EQ(shared_->confirm_code("nobody", 1).error(), "That device isn't connecting");

  approve = true;
  ASSERT_TRUE(state_is(LinkState::confirm_code));
  EXPECT_FALSE(shared_->is_target_connected("t"));
  EXPECT_EQ(shared_->confirm_code("t", (target.code() + 1) % 1000000).error(),
            "That code is out of date; compare the one shown now");
  EXPECT_EQ(status().state, LinkState::confirm_code);
  ASSERT_TRUE(shared_->confirm_code("t", target.code()).has_value());
  EXPECT_EQ(status().state, LinkState::connected);
  EXPECT_EQ(status().pairing_code, std::nullopt);

  shared_->send_to_target("t", InputMessage::Key{30, true});
  ASSERT_TRUE(eventually([&] { return target.connections() == 1; }));
  ASSERT_TRUE(eventually([&] { return served.load(); }));
  link_->stop();
  EXPECT_EQ(status().state, LinkState::disconnected);
  EXPECT_EQ(received, (std::vector<InputMessage>{InputMessage::Key{30, true}}));
}

TEST_F(LinkWorker, ConfirmedTargetAlreadyApprovedLinksAtOnce) {
  std::atomic<bool> done{false};
  ScriptedTarget target([&](SecureLink& link, int) {
    link.send(InputMessage::PairingAccepted{});
    serve(link, done);
  });
  start({"t", "Target", "127.0.0.1", std::nullopt, {}, true}, target.port(), true);
  ASSERT_TRUE(state_is(LinkState::connected));
  EXPECT_FALSE(status().needs_confirmation);
  link_->stop();
  done = true;
}

TEST_F(LinkWorker, AnotherIdentityAtTheAddressIsAKeyMismatch) {
  ScriptedTarget target([](SecureLink&, int) {});
  start({"t", "Target", "127.0.0.1", std::string("0000000000000000"), {}, true}, target.port());
  ASSERT_TRUE(state_is(LinkState::key_mismatch));
  EXPECT_EQ(status().error,
            "127.0.0.1 has a different identity than the paired device; remove "
            "and re-add it if this is expected");
}

TEST_F(LinkWorker, StoredFingerprintMatchesIgnoringCase) {
  std::atomic<bool> done{false};
  ScriptedTarget target([&](SecureLink& link, int) {
    link.send(InputMessage::PairingAccepted{});
    serve(link, done);
  });
  std::string fp = target.identity().fingerprint();
  for (auto& c : fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  start({"t", "Target", "127.0.0.1", fp, {}, true}, target.port(), true);
  ASSERT_TRUE(state_is(LinkState::connected));
  link_->stop();
  done = true;
}

TEST_F(LinkWorker, DeclineHoldsRejectedForTheWholePause) {
  ScriptedTarget target([](SecureLink& link, int) { link.send(InputMessage::PairingDeclined{}); });
  start({"t", "Target", "127.0.0.1", std::nullopt, {}, true}, target.port());
  ASSERT_TRUE(state_is(LinkState::rejected));
  EXPECT_EQ(status().error, "The other device declined pairing");
  std::this_thread::sleep_for(50ms);
  clock_.advance(14900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(attempts_, 1);
  EXPECT_EQ(status().state, LinkState::rejected);
  clock_.advance(200ms);
  EXPECT_TRUE(eventually([&] { return attempts_ == 2; }));
}

TEST_F(LinkWorker, FailuresBackOffOneTwoThenThreeSeconds) {
  start({"t", "Target", "", std::nullopt, {}, true}, 1);
  ASSERT_TRUE(state_is(LinkState::disconnected));
  EXPECT_EQ(status().error, "No address for this device yet");
  // Each failed attempt sets the error afresh; count attempts by clearing it.
  auto attempts = [&] {
    auto t = shared_->targets.lock();
    return (**t)["t"].error.has_value();
  };
  for (auto pause : {1000ms, 2000ms, 3000ms, 3000ms}) {
    {
      auto t = shared_->targets.lock();
      (**t)["t"].error.reset();
    }
    std::this_thread::sleep_for(30ms);
    clock_.advance(pause - 5ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(attempts()) << "retried before " << pause.count() << " ms";
    clock_.advance(10ms);
    EXPECT_TRUE(eventually(attempts)) << "no retry after " << pause.count() << " ms";
  }
}

TEST_F(LinkWorker, StopEndsAPauseWithoutWaitingItOut) {
  start({"t", "Target", "", std::nullopt, {}, true}, 1);
  ASSERT_TRUE(state_is(LinkState::disconnected));
  // The clock never moves: only the stop flag can end the pause.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    link_->stop();
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return stopped.load(); }));
  stopper.join();
}

TEST_F(LinkWorker, StopEndsAPauseAndASlowHandshakePromptly) {
  ScriptedTarget silent([](SecureLink&, int) {}, false);
  start({"t", "Target", "127.0.0.1", std::nullopt, {}, true}, silent.port());
  ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));
  std::this_thread::sleep_for(50ms);  // the worker now waits on the handshake
  auto t0 = std::chrono::steady_clock::now();
  link_->stop();
  // The handshake alone could wait seconds for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace vendaro::input
