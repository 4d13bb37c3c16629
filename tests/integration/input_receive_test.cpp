// The receiving side of the program between two machines: b runs the test host on its own X
// display and lets others control it; a is a controller scripted here on the secure link. What b
// injects is watched on b's display.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "helpers/desktop_session.h"
#include "helpers/netns.h"
#include "helpers/testhost.h"
#include "helpers/x_input.h"
#include "helpers/x_input_probe.h"
#include "input/settings/config.h"
#include "input/wire/identity.h"
#include "input/wire/secure.h"
#include "support/temp_dir.h"
#include "unit/input/helpers/link_peers.h"

namespace vendaro::input {
namespace {

namespace fs = std::filesystem;
namespace vt = vendaro::test;
using namespace std::chrono_literals;
using M = InputMessage;
using testing::XSeen;
using K = XSeen::Kind;
using Clock = std::chrono::steady_clock;

constexpr unsigned SHIFT_L = 50;  // evdev 42 + 8

fs::path config_dir_of(const fs::path& config_home) {
  return config_home / "dev.lanlink.vendaro";
}

bool has_line(const fs::path& log, const std::string& text) {
  return testing::read_text(log).find(text) != std::string::npos;
}

struct ReceiveNetns : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<vt::NetnsPair> pair;
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<testing::XInputProbe> probe;
  std::unique_ptr<vt::TestHost> host;
  DeviceIdentity me = test::make_identity();

  void SetUp() override {
    if (auto why = vt::netns_unavailable()) GTEST_SKIP() << *why;
    if (!testing::have_program("Xvfb")) GTEST_SKIP() << "no Xvfb";
    auto made = vt::NetnsPair::create("vdin");
    ASSERT_TRUE(made) << made.error();
    pair = std::move(*made);
    xvfb = std::make_unique<testing::Xvfb>(dir.path());
    ASSERT_FALSE(xvfb->display().empty());
    probe = testing::XInputProbe::open(xvfb->display());
    ASSERT_TRUE(probe);
  }

  void TearDown() override {
    host.reset();
    probe.reset();
  }

  // b with receiving on and these hosts trusted.
  void start_b(std::vector<TrustedHost> trusted) {
    InputSettings s;
    s.receive_enabled = true;
    s.trusted_hosts = std::move(trusted);
    ASSERT_TRUE(InputSettings::save(config_dir_of(dir.path() / "b" / "config"), s));
    restart_b();
  }
  void restart_b() {
    host.reset();
    auto h = vt::TestHost::start(
        pair->b(), dir.path() / "b",
        {{"DISPLAY", xvfb->display()}, {"XDG_SESSION_TYPE", "x11"}, {"COMPUTERNAME", "Desk"}});
    ASSERT_TRUE(h) << h.error();
    host = std::move(*h);
    ASSERT_TRUE(testing::eventually([&] {
      return has_line(host->log_path(), "[INPUT] Injecting input with XTest") &&
             has_line(host->log_path(), "[INPUT] Accepting hosts on port 45681");
    })) << testing::read_text(host->log_path());
  }

  tl::expected<SecureLink, std::string> dial(const DeviceIdentity& id, const std::string& name) {
    tl::expected<SecureLink, std::string> link = tl::unexpected(std::string("not run"));
    auto r =
        vt::run_in_netns(pair->a(), [&] { link = connect_secure_link("10.77.0.2", id, name); });
    if (!r) return tl::unexpected(r.error());
    return link;
  }

  std::string status() {
    auto a = host->invoke("get_input_status");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.body;
  }

  bool shift_released_after(Clock::time_point from, std::chrono::milliseconds limit,
                            Clock::duration* took = nullptr) {
    bool ok = probe->wait_for(
        [&](const auto& seen) {
          for (const auto& s : seen) {
            if (s.kind == K::RawKeyUp && s.value == SHIFT_L && s.at >= from) {
              if (took) *took = s.at - from;
              return true;
            }
          }
          return false;
        },
        limit);
    return ok && !probe->key_is_down(SHIFT_L);
  }

  // A trusted controller that holds Shift, A and the left button.
  SecureLink holding_controller(const DeviceIdentity& id) {
    auto link = dial(id, "Ctl");
    EXPECT_TRUE(link) << link.error();
    EXPECT_EQ(*link->receive(), M(M::PairingAccepted{}));
    EXPECT_TRUE(link->send(M::TakeControl{}));
    EXPECT_TRUE(link->send(M::Key{42, true}));
    EXPECT_TRUE(link->send(M::Key{30, true}));
    EXPECT_TRUE(link->send(M::MouseButton{272, true}));
    EXPECT_TRUE(probe->wait_for([&](const auto&) { return probe->key_is_down(SHIFT_L); }));
    probe->take();
    return std::move(*link);
  }
};

TEST_F(ReceiveNetns, StartsListeningAndPairsAStrangerOnApproval) {
  start_b({});
  EXPECT_TRUE(has_line(host->log_path(), "[INPUT] Device fingerprint "));
  auto link = dial(me, "Laptop");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link->receive(), M(M::PairingPending{link->code}));
  std::string st = status();
  auto at = st.find(R"("pending":[{"id":)");
  ASSERT_NE(at, std::string::npos) << st;
  EXPECT_NE(st.find(R"("fingerprint":")" + me.fingerprint() + R"(","code":)" +
                    std::to_string(link->code) + "}]"),
            std::string::npos)
      << st;
  std::string id = st.substr(at + 17, st.find(',', at + 17) - at - 17);
  // A stranger's input does nothing while it waits.
  ASSERT_TRUE(link->send(M::TakeControl{}));
  ASSERT_TRUE(link->send(M::Key{30, true}));
  auto ok = host->invoke("input_decide_pairing", R"({"requestId":)" + id + R"(,"approve":true})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_TRUE(link->send(M::Ping{}));
  EXPECT_EQ(*link->receive(), M(M::Pong{}));
  EXPECT_EQ(*link->receive(), M(M::PairingAccepted{}));
  auto stored = InputSettings::load(config_dir_of(host->config_home())).trusted_hosts;
  EXPECT_EQ(stored, (std::vector<TrustedHost>{{me.fingerprint(), "Laptop"}}));
  EXPECT_TRUE(testing::only(probe->take(), {K::RawKeyDown}).empty());

  // Declined: told so, and the connection ends.
  auto other = dial(test::make_identity(), "Other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->receive()->is<M::PairingPending>());
  st = status();
  at = st.find(R"("pending":[{"id":)");
  ASSERT_NE(at, std::string::npos) << st;
  id = st.substr(at + 17, st.find(',', at + 17) - at - 17);
  EXPECT_EQ(
      host->invoke("input_decide_pairing", R"({"requestId":)" + id + R"(,"approve":false})").status,
      200);
  ASSERT_TRUE(other->send(M::Ping{}));
  EXPECT_EQ(*other->receive(), M(M::Pong{}));
  EXPECT_EQ(*other->receive(), M(M::PairingDeclined{}));
  EXPECT_FALSE(other->receive());
}

TEST_F(ReceiveNetns, ATrustedControllersInputArrivesOnTheDisplay) {
  start_b({{me.fingerprint(), "Laptop"}});
  auto link = dial(me, "Laptop");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link->receive(), M(M::PairingAccepted{}));
  ASSERT_TRUE(link->send(M::TakeControl{}));
  for (auto code : {30, 119, 300}) {
    ASSERT_TRUE(link->send(M::Key{static_cast<std::uint16_t>(code), true}));
    ASSERT_TRUE(link->send(M::Key{static_cast<std::uint16_t>(code), false}));
  }
  ASSERT_TRUE(link->send(M::Scroll{0, 1e9f}));
  ASSERT_TRUE(link->send(M::Text{"a\r\nb"}));
  ASSERT_TRUE(probe->wait_for([&](const auto& s) {
    return testing::only(s, {K::KeySym}).size() >= 5 &&
           testing::only(s, {K::RawButtonDown}).size() >= 10;
  })) << testing::describe(probe->get());
  auto seen = probe->take();
  auto keys = testing::only(seen, {K::RawKeyDown});
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0].value, 38u);
  EXPECT_EQ(keys[1].value, 127u);
  EXPECT_EQ(testing::only(seen, {K::RawButtonDown}).size(), 10u);
  EXPECT_EQ(testing::only(seen, {K::KeySym}), (std::vector<XSeen>{{K::KeySym, 'a', {}},
                                                                  {K::KeySym, 0xff13, {}},  // Pause
                                                                  {K::KeySym, 'a', {}},
                                                                  {K::KeySym, 0xff0d, {}},
                                                                  {K::KeySym, 'b', {}}}));
  EXPECT_NE(status().find(R"("controlling":true)"), std::string::npos);
}

// Characters outside the keymap with two keycodes free to borrow: each waits for a keycode to
// settle, so a long text takes seconds. Meanwhile the status answers at once, and so does taking
// control back, which ends the typing.
TEST_F(ReceiveNetns, TypingALongTextHoldsUpNoCommand) {
  ASSERT_EQ(testing::fill_free_keycodes(xvfb->display(), 2), 2);
  start_b({{me.fingerprint(), "Laptop"}});
  auto link = dial(me, "Laptop");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link->receive(), M(M::PairingAccepted{}));
  ASSERT_TRUE(link->send(M::TakeControl{}));
  constexpr std::size_t CHARACTERS = 400;
  std::string text;
  for (std::size_t i = 0; i < CHARACTERS; ++i) {
    char32_t cp = U'\U0001F600' + static_cast<char32_t>(i % 64);
    text += static_cast<char>(0xf0 | (cp >> 18));
    text += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (cp & 0x3f));
  }
  ASSERT_TRUE(link->send(M::Text{text}));
  auto typed = [&] { return testing::only(probe->get(), {K::KeySym}).size(); };
  ASSERT_TRUE(probe->wait_for([&](const auto& s) {
    return !testing::only(s, {K::KeySym}).empty();
  })) << testing::read_text(host->log_path());

  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    EXPECT_NE(status().find(R"("controlling":true)"), std::string::npos);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(typed(), CHARACTERS) << "the reads waited for the whole text";
  std::sort(ms.begin(), ms.end());
  std::printf("status while typing: %.1f ms median, %.1f ms at most\n", ms[2], ms.back());
  EXPECT_LT(ms[2], 100);
  EXPECT_LT(ms.back(), 1000);

  auto t0 = Clock::now();
  auto back = host->invoke("input_release_control");
  auto took = Clock::now() - t0;
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_LT(took, 1s);
  auto told = link->receive();
  ASSERT_TRUE(told) << told.error();
  EXPECT_EQ(*told, M(M::ControlTakenBack{}));
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(typed(), CHARACTERS) << "typing went on after control was taken back";
}

TEST_F(ReceiveNetns, WhatAHostHoldsIsReleasedWhenControlOrTheHostGoes) {
  auto other = test::make_identity();
  start_b({{me.fingerprint(), "Laptop"}, {other.fingerprint(), "Other"}});

  // Another trusted host takes control: the first one's keys and button go up first.
  {
    auto first = holding_controller(me);
    auto second = dial(other, "Other");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second->receive(), M(M::PairingAccepted{}));
    ASSERT_TRUE(second->send(M::TakeControl{}));
    ASSERT_TRUE(second->send(M::Key{2, true}));
    ASSERT_TRUE(second->send(M::Key{2, false}));
    const XSeen second_key{K::RawKeyDown, 10, {}};
    ASSERT_TRUE(probe->wait_for(
        [&](const auto& s) { return std::find(s.begin(), s.end(), second_key) != s.end(); }));
    std::vector<XSeen> seen;
    for (const auto& e : probe->take())
      if (e.kind == K::RawKeyUp || e.kind == K::RawButtonUp || e == second_key) seen.push_back(e);
    ASSERT_GE(seen.size(), 4u) << testing::describe(seen);
    EXPECT_EQ(std::vector<XSeen>(seen.begin(), seen.begin() + 4),
              (std::vector<XSeen>{{K::RawButtonUp, 1, {}},
                                  {K::RawKeyUp, 38, {}},
                                  {K::RawKeyUp, SHIFT_L, {}},
                                  {K::RawKeyDown, 10, {}}}));
  }

  // The controller process is killed.
  {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = -1;
    ASSERT_TRUE(vt::run_in_netns(pair->a(), [&] {
      child = ::fork();
      if (child == 0) {
        auto link = connect_secure_link("10.77.0.2", me, "Laptop");
        if (link && link->receive()) {
          (void)link->send(M::TakeControl{});
          (void)link->send(M::Key{42, true});
          char c = 1;
          (void)!::write(ready[1], &c, 1);
        }
        ::pause();
        ::_exit(0);
      }
    }));
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_TRUE(probe->wait_for([&](const auto&) { return probe->key_is_down(SHIFT_L); }));
    auto killed = Clock::now();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    Clock::duration took{};
    EXPECT_TRUE(shift_released_after(killed, 2s, &took));
    std::printf("Shift up %.1f ms after the controller was killed\n",
                std::chrono::duration<double, std::milli>(took).count());
    ::close(ready[0]);
    ::close(ready[1]);
  }

  // Retrying the back ends, turning receiving off and shutting down release before answering.
  {
    auto link = holding_controller(me);
    EXPECT_EQ(host->invoke("input_retry_backends").status, 200);
    EXPECT_FALSE(probe->key_is_down(SHIFT_L));
    // Input that arrives while the new back end is being made is dropped.
    EXPECT_TRUE(testing::eventually(
        [&] { return status().find(R"("backend":"XTest")") != std::string::npos; }));
  }
  {
    auto link = holding_controller(me);
    auto off = host->invoke("set_input_settings", R"({"settings":{"receive_enabled":false}})");
    EXPECT_EQ(off.status, 200) << off.body;
    EXPECT_FALSE(probe->key_is_down(SHIFT_L));
    EXPECT_NE(off.body.find(R"("receiver":{"enabled":false,"listening":false)"), std::string::npos);
    EXPECT_EQ(host->invoke("set_input_settings", R"({"settings":{"receive_enabled":true}})").status,
              200);
  }
  {
    auto link = holding_controller(me);
    EXPECT_EQ(host->quit(), 0);
    EXPECT_FALSE(probe->key_is_down(SHIFT_L));
  }
}

TEST_F(ReceiveNetns, ACutLinkReleasesWithinTheLinkTimeOut) {
  start_b({{me.fingerprint(), "Laptop"}});
  auto link = holding_controller(me);
  auto cut = Clock::now();
  ASSERT_TRUE(pair->ip(pair->b(), "link set eth0 down"));
  Clock::duration took{};
  EXPECT_TRUE(shift_released_after(cut, 8s, &took));
  std::printf("Shift up %.0f ms after the link was cut\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, LINK_IO_TIMEOUT + 2s);
}

TEST_F(ReceiveNetns, AForgottenHostWhoseRemovalCouldNotBeSavedStaysForgotten) {
  start_b({{me.fingerprint(), "Laptop"}});
  auto link = dial(me, "Laptop");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link->receive(), M(M::PairingAccepted{}));
  fs::path blocker = config_dir_of(host->config_home()) / "input.json.tmp";
  fs::create_directories(blocker);
  std::string lower = me.fingerprint();
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto r = host->invoke("input_forget_host", R"({"fingerprint":")" + lower + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.rfind(R"("Failed to write input settings: )", 0), 0u) << r.body;
  EXPECT_FALSE(link->receive());  // disconnected
  EXPECT_NE(status().find(R"("trusted_hosts":[])"), std::string::npos);
  fs::remove_all(blocker);
  EXPECT_EQ(host->quit(), 0);
  restart_b();
  EXPECT_NE(status().find(R"("trusted_hosts":[])"), std::string::npos);
  auto again = dial(me, "Laptop");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->receive()->is<M::PairingPending>());
}

TEST(InputStartup, WithoutAConfigDirOrAnIdentityThereIsNoService) {
  if (auto why = vt::netns_unavailable()) GTEST_SKIP() << *why;
  testing::TempDir dir;
  auto ns = vt::LoneNetns::create("vdinput");
  ASSERT_TRUE(ns) << ns.error();
  {
    auto h = vt::TestHost::start((*ns)->name(), dir.path() / "nodir",
                                 {{"XDG_CONFIG_HOME", ""}, {"HOME", ""}});
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(testing::eventually(
        [&] { return has_line((*h)->log_path(), "[INPUT] No config dir: unknown path"); }));
  }
  {
    fs::create_directories(config_dir_of(dir.path() / "nokey" / "config") / "identity.key.tmp");
    auto h = vt::TestHost::start((*ns)->name(), dir.path() / "nokey");
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(testing::eventually([&] {
      return has_line((*h)->log_path(),
                      "[INPUT] Keyboard/mouse sharing unavailable: Failed to write identity key: ");
    })) << testing::read_text((*h)->log_path());
    auto st = (*h)->invoke("get_input_status");
    EXPECT_EQ(st.status, 400);
    EXPECT_EQ(st.body, R"("Keyboard/mouse sharing is unavailable on this device")");
    EXPECT_EQ((*h)->invoke("input_setup_install").body, R"("Nothing to set up on this platform")");
  }
}

}  // namespace
}  // namespace vendaro::input
