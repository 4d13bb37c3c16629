#include "input/control/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "helpers/log_capture.h"
#include "unit/input/helpers/fake_capture.h"

namespace vendaro::input {
namespace {

using namespace std::chrono_literals;
using capture::CaptureEvent;
using testing::FakeCapture;

constexpr KeyCode CTRL = 29, ALT = 56, ESC = 1, A = 30, F1 = 59, F2 = 60;

// Link queues standing in for linked targets: the test reads what the controller sends.
struct Targets {
  std::map<std::string, std::unique_ptr<LinkQueue::Receiver>> queues;

  void link(ControllerShared& shared, const std::string& id) {
    auto [tx, rx] = LinkQueue::make();
    auto t = shared.targets.lock();
    auto& entry = (**t)[id];
    entry.id = id;
    entry.state = LinkState::connected;
    entry.link_queue = std::move(tx);
    queues[id] = std::make_unique<LinkQueue::Receiver>(std::move(rx));
  }
  std::vector<InputMessage> take(const std::string& id) {
    std::vector<InputMessage> out;
    InputMessage m;
    while (queues.at(id)->pop(m, 0ms) == LinkQueue::Receiver::Status::message) out.push_back(m);
    return out;
  }
};

class Switching : public ::testing::Test {
 protected:
  Switching() : shared_(nullptr, clock_) {
    auto s = shared_.state.lock();
    (*s)->hotkeys.set_hotkeys({{{CTRL, ALT, ESC}, HotkeyLocal{}},
                               {{CTRL, ALT, F1}, HotkeyTarget{"t"}},
                               {{CTRL, ALT, F2}, HotkeyTarget{"u"}}});
    (*s)->cycle_order = {"t", "u"};
    (*s)->pointer_speed = 2.0f;
  }
  bool key(KeyCode c, bool pressed) {
    return shared_.handle_capture_event(capture::Key{c, pressed});
  }
  void chord(KeyCode last) {
    key(CTRL, true);
    key(ALT, true);
    EXPECT_TRUE(key(last, true));
    EXPECT_TRUE(key(last, false));
  }
  std::optional<std::string> active() { return (*shared_.state.lock())->active; }
  bool engaged() { return (*shared_.state.lock())->engaged; }
  void switch_to(std::optional<std::string> id) {
    auto s = shared_.state.lock();
    shared_.switch_target(**s, id);
  }

  core::ManualClock clock_;
  ControllerShared shared_;
  Targets targets_;
};

TEST_F(Switching, HotkeyWithKeysHeldEngagesOnTheLastRelease) {
  targets_.link(shared_, "t");
  chord(F1);
  EXPECT_EQ(active(), "t");
  EXPECT_FALSE(engaged());
  EXPECT_FALSE(key(ALT, false));  // passes here
  EXPECT_TRUE(targets_.take("t").empty());
  EXPECT_TRUE(key(CTRL, false));  // completes the engagement: swallowed, not forwarded
  EXPECT_TRUE(engaged());
  EXPECT_TRUE(shared_.controlling());
  EXPECT_EQ(targets_.take("t"), std::vector<InputMessage>{InputMessage::TakeControl{}});

  EXPECT_TRUE(key(A, true));
  EXPECT_TRUE(shared_.handle_capture_event(capture::PointerMotion{3, -1}));
  EXPECT_EQ(targets_.take("t"), (std::vector<InputMessage>{InputMessage::Key{A, true},
                                                           InputMessage::PointerMotion{6, -2}}));
}

TEST_F(Switching, KeysHeldPastTheGraceEngageAnywayAndTheirReleaseIsForwarded) {
  targets_.link(shared_, "t");
  ::vendaro::testing::LogCapture log("vendaro_lib::input::controller");
  key(A, true);
  switch_to("t");
  EXPECT_FALSE(shared_.handle_capture_event(capture::PointerMotion{1, 1}));
  clock_.advance(1499ms);
  EXPECT_FALSE(shared_.handle_capture_event(capture::PointerMotion{1, 1}));
  clock_.advance(1ms);
  EXPECT_TRUE(shared_.handle_capture_event(capture::PointerMotion{1, 1}));
  EXPECT_TRUE(log.contains("[INPUT] Keys still reported held; switching anyway"));
  EXPECT_TRUE(key(A, false));
  EXPECT_EQ(targets_.take("t"),
            (std::vector<InputMessage>{InputMessage::TakeControl{}, InputMessage::Key{A, false}}));
}

TEST_F(Switching, MovingFromOneTargetToAnotherReleasesTheFirstBeforeTakingTheSecond) {
  targets_.link(shared_, "t");
  targets_.link(shared_, "u");
  switch_to("t");
  ASSERT_TRUE(engaged());
  targets_.take("t");
  // One queue for both shows the order across targets.
  auto [tx, rx] = LinkQueue::make();
  {
    auto t = shared_.targets.lock();
    (**t)["t"].link_queue = tx;
    (**t)["u"].link_queue = tx;
  }
  switch_to("u");
  std::vector<InputMessage> got;
  InputMessage m;
  while (rx.pop(m, 0ms) == LinkQueue::Receiver::Status::message) got.push_back(m);
  EXPECT_EQ(got, (std::vector<InputMessage>{InputMessage::ReleaseControl{},
                                            InputMessage::TakeControl{}}));
  // The same target again changes nothing.
  switch_to("u");
  EXPECT_EQ(rx.pop(m, 0ms), LinkQueue::Receiver::Status::timeout);
}

TEST_F(Switching, LostOrTakenBackControlReturnsHere) {
  targets_.link(shared_, "t");
  switch_to("t");
  targets_.take("t");
  shared_.on_control_taken_back("other");
  EXPECT_EQ(active(), "t");
  shared_.on_link_lost("t");  // a dead link is sent nothing
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_FALSE(shared_.controlling());
  EXPECT_TRUE(targets_.take("t").empty());

  switch_to("t");
  targets_.take("t");
  shared_.on_control_taken_back("t");
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_EQ(targets_.take("t"), std::vector<InputMessage>{InputMessage::ReleaseControl{}});
}

TEST_F(Switching, CycleVisitsConnectedTargetsThenThisDevice) {
  {
    auto s = shared_.state.lock();
    (*s)->hotkeys.set_hotkeys({{{F1}, HotkeyCycle{}}});
    (*s)->cycle_order = {"a", "b", "c"};
  }
  targets_.link(shared_, "a");
  targets_.link(shared_, "c");
  std::vector<std::optional<std::string>> seen;
  for (int i = 0; i < 4; ++i) {
    key(F1, true);
    key(F1, false);
    seen.push_back(active());
  }
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"a", "c", std::nullopt, "a"}));
}

TEST_F(Switching, HotkeyForAnUnlinkedTargetIsSwallowedAndIgnored) {
  chord(F2);
  EXPECT_EQ(active(), std::nullopt);
}

TEST_F(Switching, PageInputIsForwardedOnlyWhileEngagedAndNonFiniteMotionIsDropped) {
  targets_.link(shared_, "t");
  shared_.forward_ui_event(capture::Key{A, true});
  switch_to("t");
  targets_.take("t");
  shared_.forward_ui_event(capture::PointerMotion{3, -1});
  shared_.forward_ui_event(capture::Scroll{3, -1});
  {
    auto s = shared_.state.lock();
    (*s)->pointer_speed = 5.0f;
  }
  shared_.forward_ui_event(capture::PointerMotion{1e38f, 0});  // infinite at speed 5
  EXPECT_TRUE(shared_.handle_capture_event(capture::PointerMotion{1e38f, 1}));
  shared_.forward_ui_text("hi");
  EXPECT_EQ(targets_.take("t"),
            (std::vector<InputMessage>{InputMessage::PointerMotion{6, -2},
                                       InputMessage::Scroll{3, -1}, InputMessage::Text{"hi"}}));
}

TEST_F(Switching, PoisonedStatePassesEverythingHere) {
  shared_.state.poison();
  EXPECT_FALSE(key(A, true));
}

TEST(LinkRestart, OnlyAddressAndFingerprintChangesRestartALink) {
  InputTarget base{"t", "T", "10.0.0.2", std::string("ABCD"), {}, true};
  auto with = [&](auto f) {
    InputTarget t = base;
    f(t);
    return t;
  };
  struct Case {
    const char* name;
    InputTarget next;
    bool restart;
  };
  const Case cases[] = {
      {"same", base, false},
      {"name and hotkey", with([](InputTarget& t) {
         t.name = "X";
         t.hotkey = {1};
       }),
       false},
      {"ip", with([](InputTarget& t) { t.ip = "10.0.0.3"; }), true},
      {"fingerprint case", with([](InputTarget& t) { t.fingerprint = "abcd"; }), true},
      {"fingerprint removed", with([](InputTarget& t) { t.fingerprint.reset(); }), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_needs_restart(base, &c.next), c.restart) << c.name;
  }
  EXPECT_TRUE(link_needs_restart(base, nullptr));
  EXPECT_TRUE(link_needs_restart(std::nullopt, &base));
}

// The controller with a fake capture and links that never reach their target.
class Controller : public ::testing::Test {
 protected:
  Controller() {
    auto env = std::make_shared<LinkEnvironment>();
    env->mark_target_confirmed = [this](const std::string& id) { confirmed_.push_back(id); };
    env->remove_target = [this](const std::string& id) {
      removed_.push_back(id);
      return settings({});
    };
    env->connect = [](const std::string& a,
                      const LinkEnvironment::SocketSeen&) -> tl::expected<SecureLink, std::string> {
      return tl::unexpected(a + " is unreachable");
    };
    env->wait_slice = 5ms;
    controller_ = std::make_unique<InputController>(
        env,
        [rec = record_](capture::CaptureHooks hooks)
            -> tl::expected<std::unique_ptr<capture::CaptureBackend>, std::string> {
          std::lock_guard l(rec->mu);
          if (rec->start_error) return tl::unexpected(*rec->start_error);
          rec->hooks = std::move(hooks);
          return std::make_unique<FakeCapture>(rec);
        });
  }
  InputSettings settings(std::vector<InputTarget> targets) {
    InputSettings s;
    s.host_enabled = true;
    s.targets = std::move(targets);
    return s;
  }
  std::shared_ptr<FakeCapture::Record> record_ = std::make_shared<FakeCapture::Record>();
  std::vector<std::string> confirmed_, removed_;
  std::unique_ptr<InputController> controller_;
  Targets targets_;
};

TEST_F(Controller, RemovingTheEngagedTargetSendsNoReleaseAndReturnsControlHere) {
  InputTarget t{"t", "T", "10.0.0.2", std::nullopt, {}, true};
  controller_->apply_settings(settings({t}));
  auto shared = controller_->shared();
  targets_.link(*shared, "t");
  ASSERT_TRUE(controller_->set_active_target("t").has_value());
  targets_.take("t");
  ::vendaro::testing::LogCapture log("vendaro_lib::input::controller");
  controller_->apply_settings(settings({}));
  EXPECT_TRUE(log.contains("[INPUT] Lost the link to t; control returns here"));
  EXPECT_TRUE(targets_.take("t").empty());
  EXPECT_EQ(
      controller_->status_json(),
      R"({"enabled":true,"capture_backend":"Fake","capture_error":null,"active":null,"targets":[]})");
  std::lock_guard l(record_->mu);
  EXPECT_EQ(record_->controlling, (std::vector<bool>{false, true, false}));
}

TEST_F(Controller, ChangingAnIpRestartsTheLinkWithAFreshStatus) {
  InputTarget t{"t", "T", "10.0.0.2", std::nullopt, {}, true};
  controller_->apply_settings(settings({t}));
  auto shared = controller_->shared();
  targets_.link(*shared, "t");
  t.name = "Renamed";
  controller_->apply_settings(settings({t}));
  EXPECT_TRUE(shared->is_target_connected("t")) << "a rename restarted the link";
  EXPECT_EQ((*shared->targets.lock())->at("t").name, "Renamed");
  t.ip = "10.0.0.3";
  controller_->apply_settings(settings({t}));
  EXPECT_FALSE(shared->is_target_connected("t"));
}

TEST_F(Controller, SetActiveChecksInOrder) {
  EXPECT_EQ(controller_->set_active_target(std::nullopt).error(),
            "Enable “Control other devices” first");
  controller_->apply_settings(settings({}));
  EXPECT_EQ(controller_->set_active_target("nobody").error(), "That device is not connected");
  EXPECT_TRUE(controller_->set_active_target(std::nullopt).has_value());
}

TEST_F(Controller, CaptureThatStopsIsDroppedWithItsReasonAndControlReturnsHere) {
  InputTarget t{"t", "T", "10.0.0.2", std::nullopt, {}, true};
  controller_->apply_settings(settings({t}));
  targets_.link(*controller_->shared(), "t");
  ASSERT_TRUE(controller_->set_active_target("t").has_value());
  {
    std::lock_guard l(record_->mu);
    record_->failed = true;
  }
  record_->hooks.on_stopped("input hook worker exited: killed by signal 9 (Killed)");
  EXPECT_EQ(controller_->capture_backend(), std::nullopt);
  EXPECT_EQ(controller_->capture_error(), "input hook worker exited: killed by signal 9 (Killed)");
  EXPECT_EQ((*controller_->shared()->state.lock())->active, std::nullopt);
}

// A worker that died, then a settings save, then control switched from the page: the dead back
// end is never told of control once it has been dropped, whether or not a new one starts.
TEST_F(Controller, ADeadCaptureIsNeverReachedAfterASaveReplacesIt) {
  for (bool restart_works : {false, true}) {
    SCOPED_TRACE(restart_works ? "restarted" : "restart failed");
    InputTarget t{"t", "T", "10.0.0.2", std::nullopt, {}, true};
    controller_->apply_settings(settings({t}));
    targets_.link(*controller_->shared(), "t");
    ASSERT_TRUE(controller_->set_active_target("t").has_value());
    {
      std::lock_guard l(record_->mu);
      record_->failed = true;
      record_->stopped = false;
      if (!restart_works) record_->start_error = "input hook worker didn't start";
    }
    record_->hooks.on_stopped("input hook worker exited: killed by signal 9 (Killed)");
    controller_->apply_settings(settings({t}));
    {
      std::lock_guard l(record_->mu);
      EXPECT_TRUE(record_->stopped);
      record_->failed = false;
      record_->start_error.reset();
      record_->controlling.clear();
    }
    EXPECT_EQ(controller_->capture_backend(),
              restart_works ? std::optional<std::string>("Fake") : std::nullopt);
    ASSERT_TRUE(controller_->set_active_target("t").has_value());
    ASSERT_TRUE(controller_->set_active_target(std::nullopt).has_value());
    {
      std::lock_guard l(record_->mu);
      const std::vector<bool> want =
          restart_works ? std::vector<bool>{true, false} : std::vector<bool>{};
      EXPECT_EQ(record_->controlling, want);
    }
    controller_->stop();
  }
}

TEST_F(Controller, GrabThatFailsReturnsControlHereWithAWarning) {
  controller_->apply_settings(settings({{"t", "T", "10.0.0.2", std::nullopt, {}, true}}));
  targets_.link(*controller_->shared(), "t");
  ASSERT_TRUE(controller_->set_active_target("t").has_value());
  ::vendaro::testing::LogCapture log("vendaro_lib::input::controller");
  record_->hooks.on_grab_failed();
  EXPECT_TRUE(log.contains("[INPUT] Can't grab keyboard and mouse; control returns here"));
  EXPECT_EQ((*controller_->shared()->state.lock())->active, std::nullopt);
  EXPECT_EQ(controller_->capture_backend(), "Fake");  // capture itself goes on
}

TEST_F(Controller, RetryStartsCaptureAfreshAndPassesTheHotkeysOn) {
  auto s = settings({{"t", "T", "10.0.0.2", std::nullopt, {59, 60}, true}});
  s.cycle_hotkey = {61};
  controller_->apply_settings(s);
  controller_->retry_capture(s);
  std::lock_guard l(record_->mu);
  EXPECT_TRUE(record_->stopped);
  ASSERT_FALSE(record_->hotkeys.empty());
  EXPECT_EQ(record_->hotkeys.back(),
            (std::vector<std::vector<std::uint16_t>>{{29, 56, 1}, {61}, {59, 60}}));
}

TEST_F(Controller, ConfirmingACodeStoresTheTargetAndAMismatchRemovesIt) {
  controller_->apply_settings(settings({{"t", "T", "10.0.0.2", std::nullopt, {}, false}}));
  auto shared = controller_->shared();
  auto [tx, rx] = LinkQueue::make();
  {
    auto t = shared->targets.lock();
    auto& e = (**t)["t"];
    e.state = LinkState::confirm_code;
    e.needs_confirmation = true;
    e.pairing_code = 123456;
    e.pending_link_queue = tx;
  }
  EXPECT_EQ(controller_->confirm_target("t", 654321, true).error(),
            "That code is out of date; compare the one shown now");
  EXPECT_TRUE(confirmed_.empty());
  ASSERT_TRUE(controller_->confirm_target("t", 123456, true).has_value());
  EXPECT_EQ(confirmed_, std::vector<std::string>{"t"});
  EXPECT_TRUE(shared->is_target_connected("t"));

  ASSERT_TRUE(controller_->confirm_target("t", 0, false).has_value());
  EXPECT_EQ(removed_, std::vector<std::string>{"t"});
  EXPECT_EQ((*shared->targets.lock())->count("t"), 0u);
}

TEST_F(Controller, StopsEveryLinkPromptly) {
  std::vector<InputTarget> many;
  for (int i = 0; i < 5; ++i)
    many.push_back({"t" + std::to_string(i), "T", "", std::nullopt, {}, true});
  controller_->apply_settings(settings(many));
  std::this_thread::sleep_for(50ms);  // every worker is now in its back-off pause
  auto started = std::chrono::steady_clock::now();
  controller_->stop();
  // Five pauses of seconds each end together.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(controller_->enabled());
}

}  // namespace
}  // namespace vendaro::input
