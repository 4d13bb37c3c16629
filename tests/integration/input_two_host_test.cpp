// Two machines, each with its own X display, in network namespaces: a controls b over the
// encrypted link. "Physical" input on a comes from its Xvfb keyboard and mouse; what b injects is
// watched on b's display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/json.h"
#include "helpers/desktop_pair.h"
#include "helpers/x_input.h"
#include "helpers/x_input_probe.h"
#include "input/settings/config.h"
#include "input/wire/identity.h"
#include "input/wire/secure.h"
#include "net/tcp.h"
#include "support/temp_dir.h"
#include "unit/input/helpers/link_peers.h"

namespace vendaro::input {
namespace {

namespace fs = std::filesystem;
namespace vt = vendaro::test;
namespace json = core::json;
using namespace std::chrono_literals;
using testing::XSeen;
using K = XSeen::Kind;
using M = InputMessage;

constexpr int KEY_ESC = 1, KEY_1 = 2, KEY_ENTER = 28, KEY_LEFTCTRL = 29, KEY_A = 30,
              KEY_LEFTSHIFT = 42, KEY_Z = 44, KEY_X = 45, KEY_B = 48, KEY_LEFTALT = 56, KEY_F1 = 59,
              KEY_F5 = 63, KEY_LEFT = 105;
constexpr unsigned keycode(int evdev) {
  return static_cast<unsigned>(evdev + 8);
}

const char* const TARGET = "desk";
const std::vector<KeyCode> TARGET_HOTKEY = {KEY_LEFTCTRL, KEY_LEFTALT, KEY_F1};

json::Value parse(const vt::HostAnswer& a) {
  auto v = json::parse(a.body);
  return v ? *v : json::Value{};
}

std::string text_of(const json::Value* v) {
  return v != nullptr && v->type == json::Type::String ? v->str : std::string("<none>");
}

// The child of `parent` that runs the hook worker, or -1.
pid_t worker_of(pid_t parent) {
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid = 0;
    while (children >> pid) {
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
      std::string line((std::istreambuf_iterator<char>(cmd)), {});
      if (line.find("--input-hook-worker") != std::string::npos) return pid;
    }
  }
  return -1;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

bool seen_any(const std::vector<XSeen>& seen, K kind, unsigned value) {
  return std::find(seen.begin(), seen.end(), XSeen{kind, value, {}}) != seen.end();
}

class TwoHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = vt::DesktopPair::unavailable()) {
      skip_ = *why;
      return;
    }
    dir_ = std::make_unique<testing::TempDir>();
    auto made = vt::DesktopPair::create(dir_->path(), "vd2h");
    if (!made) {
      skip_ = "no desktop pair: " + made.error();
      return;
    }
    pair_ = std::move(*made);
  }
  static void TearDownTestSuite() {
    pair_.reset();
    dir_.reset();
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    driver_ = std::make_unique<testing::XInputDriver>(a().display());
    ASSERT_TRUE(driver_->ok());
  }
  void TearDown() override {
    // Nothing may stay pressed for the next case.
    if (driver_) {
      for (int k : {KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTSHIFT, KEY_A}) driver_->key(k, false);
    }
    if (pair_) {
      a().stop();
      b().stop();
    }
    probe_.reset();
    window_.reset();
    driver_.reset();
  }

  static vt::DesktopHost& a() { return pair_->a(); }
  static vt::DesktopHost& b() { return pair_->b(); }

  static std::string fingerprint_of(vt::DesktopHost& h) {
    auto id = DeviceIdentity::load_or_create(h.config_dir() / IDENTITY_FILE_NAME);
    return id ? id->fingerprint() : std::string();
  }

  // a controls b at b's address; `fingerprint` empty for a target never met.
  static InputSettings a_settings(const std::string& fingerprint, bool confirmed) {
    InputSettings s;
    s.host_enabled = true;
    InputTarget t;
    t.id = TARGET;
    t.name = "Desk";
    t.ip = vt::NetnsPair::ADDRESS_B;
    if (!fingerprint.empty()) t.fingerprint = fingerprint;
    t.hotkey = TARGET_HOTKEY;
    t.confirmed = confirmed;
    s.targets = {t};
    return s;
  }

  static void start(vt::DesktopHost& h, const InputSettings& s) {
    ASSERT_TRUE(InputSettings::save(h.config_dir(), s));
    auto r = h.start();
    ASSERT_TRUE(r) << r.error();
  }

  // Both hosts running, paired from before: a's target b linked and idle.
  void start_linked(InputSettings for_a = {}, InputSettings for_b = {}) {
    const auto fa = fingerprint_of(a()), fb = fingerprint_of(b());
    for_b.receive_enabled = true;
    for_b.trusted_hosts = {{fa, "Laptop"}};
    ASSERT_NO_FATAL_FAILURE(start(b(), for_b));
    auto s = a_settings(fb, true);
    s.receive_enabled = for_a.receive_enabled;
    s.trusted_hosts = for_a.trusted_hosts;
    s.pointer_speed = for_a.pointer_speed;
    ASSERT_NO_FATAL_FAILURE(start(a(), s));
    ASSERT_TRUE(testing::eventually([&] { return state() == "connected"; }, 20s))
        << a().log() << b().log();
    ASSERT_TRUE(testing::eventually(
        [&] { return a().log().find("[INPUT] Capturing input with X11") != std::string::npos; }));
    probe_ = testing::XInputProbe::open(b().display());
    ASSERT_TRUE(probe_);
    // Plain deltas on b too: no pointer acceleration.
    testing::XInputDriver{b().display()};
    window_ = std::make_unique<testing::FocusWindow>(a().display());
  }

  static json::Value status(vt::DesktopHost& h) {
    auto answer = h->invoke("get_input_status");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return parse(answer);
  }
  static const json::Value* controller(const json::Value& st) { return st.find("controller"); }
  // a's entry for b, or null.
  static std::optional<json::Value> target() {
    auto st = status(a());
    auto* c = controller(st);
    auto* list = c ? c->find("targets") : nullptr;
    if (list == nullptr || list->items.empty()) return std::nullopt;
    return list->items[0];
  }
  static std::string state() {
    auto t = target();
    return t ? text_of(t->find("state")) : std::string("<no target>");
  }
  static std::string active() { return text_of(controller(status(a()))->find("active")); }
  // Whether b's receiver reports a host in control.
  static bool b_controlled() {
    auto st = status(b());
    auto* hosts = st.find("receiver") ? st.find("receiver")->find("hosts") : nullptr;
    if (hosts == nullptr) return false;
    for (const auto& h : hosts->items) {
      auto* c = h.find("controlling");
      if (c != nullptr && c->boolean) return true;
    }
    return false;
  }

  void engage() {
    auto r = a()->invoke("input_set_active", std::string(R"({"target":")") + TARGET + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(testing::eventually([&] { return b_controlled(); })) << b().log();
  }

  // A marker key typed on a's keyboard reaches a's focused window.
  // Negative checks pass a short `limit`.
  bool window_gets(int code, std::chrono::milliseconds limit = 5s) {
    auto before = window_->pressed_keys().size();
    driver_->tap(code);
    return testing::eventually(
        [&] {
          auto keys = window_->pressed_keys();
          return std::find(keys.begin() + static_cast<long>(before), keys.end(), code) !=
                 keys.end();
        },
        limit);
  }
  // A marker key typed on a's keyboard reaches b's display.
  bool b_gets(int code) {
    driver_->tap(code);
    return probe_->wait_for([&](const auto& s) { return seen_any(s, K::RawKeyUp, keycode(code)); },
                            10s);
  }

  static inline std::string skip_;
  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline std::unique_ptr<vt::DesktopPair> pair_;
  std::unique_ptr<testing::XInputDriver> driver_;
  std::unique_ptr<testing::XInputProbe> probe_;
  std::unique_ptr<testing::FocusWindow> window_;
};

TEST_F(TwoHosts, StartsCaptureAndReapsItsWorkerAtShutDown) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  pid_t worker = worker_of(a()->process().pid());
  ASSERT_GT(worker, 0);
  EXPECT_EQ(a()->quit(), 0);
  // A worker left behind would be a zombie of a parent that never reaps; kill(0) finds it.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(worker, 0) != 0; }, 5s));
}

TEST_F(TwoHosts, PairsThroughTheCommandsAndTellsAnotherIdentityApart) {
  InputSettings for_b;
  for_b.receive_enabled = true;
  ASSERT_NO_FATAL_FAILURE(start(b(), for_b));
  ASSERT_NO_FATAL_FAILURE(start(a(), a_settings("", false)));

  // a shows the code and that it must be confirmed; b asks its user, with the same code.
  std::optional<json::Value> t;
  ASSERT_TRUE(testing::eventually([&] {
    t = target();
    return t && text_of(t->find("state")) == "awaiting_approval";
  })) << a().log();
  ASSERT_TRUE(t->find("pairing_code")->is_number());
  const auto code = static_cast<std::uint32_t>(t->find("pairing_code")->u);
  EXPECT_TRUE(t->find("needs_confirmation")->boolean);
  auto st = status(b());
  auto& pending = st.find("receiver")->find("pending")->items;
  ASSERT_EQ(pending.size(), 1u) << b().log();
  EXPECT_EQ(pending[0].find("code")->u, code);
  EXPECT_EQ(text_of(pending[0].find("fingerprint")), fingerprint_of(a()));

  auto confirm = [&](std::uint32_t c, bool matches) {
    return a()->invoke("input_confirm_target",
                       std::string(R"({"target":")") + TARGET + R"(","code":)" + std::to_string(c) +
                           R"(,"matches":)" + (matches ? "true" : "false") + "}");
  };
  auto stale = confirm(code + 1, true);
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, R"("That code is out of date; compare the one shown now")");

  auto approved = b()->invoke(
      "input_decide_pairing",
      R"({"requestId":)" + std::to_string(pending[0].find("id")->u) + R"(,"approve":true})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  ASSERT_TRUE(testing::eventually([&] { return state() == "confirm_code"; })) << a().log();
  EXPECT_EQ(a()->invoke("input_set_active", std::string(R"({"target":")") + TARGET + "\"}").body,
            R"("That device is not connected")");
  ASSERT_EQ(confirm(code, true).status, 200);
  ASSERT_TRUE(testing::eventually([&] { return state() == "connected"; })) << a().log();
  auto stored = InputSettings::load(a().config_dir());
  ASSERT_EQ(stored.targets.size(), 1u);
  EXPECT_EQ(stored.targets[0].fingerprint, fingerprint_of(b()));
  EXPECT_TRUE(stored.targets[0].confirmed);

  // b gets a new identity: a refuses it.
  b().stop();
  fs::remove(b().config_dir() / IDENTITY_FILE_NAME);
  ASSERT_TRUE(b().start());
  ASSERT_TRUE(testing::eventually([&] { return state() == "key_mismatch"; }, 20s)) << a().log();
  EXPECT_EQ(text_of(target()->find("error")),
            "10.77.0.2 has a different identity than the paired device; remove and re-add it if "
            "this is expected");

  // Codes that do not match remove the target.
  ASSERT_EQ(confirm(0, false).status, 200);
  EXPECT_FALSE(target());
  EXPECT_TRUE(InputSettings::load(a().config_dir()).targets.empty());
}

TEST_F(TwoHosts, CapturedInputIsInjectedThereAndNeverReachesAWindowHere) {
  const auto log_from = a().log().size();
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_TRUE(window_gets(KEY_B));

  // The target's hotkey, with its keys released in the order pressed: engaging waits for the
  // last, and the completing key reaches no window.
  driver_->key(KEY_LEFTCTRL, true);
  driver_->key(KEY_LEFTALT, true);
  driver_->tap(KEY_F1);
  driver_->key(KEY_LEFTALT, false);
  driver_->key(KEY_LEFTCTRL, false);
  ASSERT_TRUE(testing::eventually([&] { return b_controlled(); })) << a().log();
  EXPECT_EQ(active(), TARGET);

  const std::vector<int> keys = {KEY_A, KEY_1, KEY_ENTER, KEY_LEFT, KEY_LEFTSHIFT, KEY_F5};
  for (int k : keys) driver_->tap(k);
  for (int x : {1, 2, 3}) {
    driver_->button(x, true);
    driver_->button(x, false);
  }
  // The Xvfb mouse has three buttons; the rest come from XTest, captured like a device's.
  for (int x : {8, 9, 4, 5, 6, 7}) {
    driver_->xtest_button(x, true);
    driver_->xtest_button(x, false);
  }
  probe_->warp(400, 400);
  driver_->move(7, -3);
  ASSERT_TRUE(probe_->wait_for([&](const auto& s) {
    return testing::only(s, {K::RawButtonUp}).size() >= 9 && probe_->pointer().first == 407;
  })) << testing::describe(probe_->get());
  EXPECT_EQ(probe_->pointer(), std::make_pair(407, 397));

  auto seen = probe_->take();
  std::vector<XSeen> want_keys, want_buttons;
  for (int k : keys) {
    want_keys.push_back({K::RawKeyDown, keycode(k), {}});
    want_keys.push_back({K::RawKeyUp, keycode(k), {}});
  }
  for (unsigned x : {1, 2, 3, 8, 9, 4, 5, 6, 7}) {
    want_buttons.push_back({K::RawButtonDown, x, {}});
    want_buttons.push_back({K::RawButtonUp, x, {}});
  }
  EXPECT_EQ(testing::only(seen, {K::RawKeyDown, K::RawKeyUp}), want_keys)
      << testing::describe(seen);
  EXPECT_EQ(testing::only(seen, {K::RawButtonDown, K::RawButtonUp}), want_buttons);

  // Back here with Ctrl+Alt+Esc: b lets go of Ctrl and Alt, Esc reaches neither side.
  driver_->key(KEY_LEFTCTRL, true);
  driver_->key(KEY_LEFTALT, true);
  driver_->tap(KEY_ESC);
  driver_->key(KEY_LEFTALT, false);
  driver_->key(KEY_LEFTCTRL, false);
  EXPECT_TRUE(window_gets(KEY_B));
  ASSERT_TRUE(testing::eventually([&] { return !b_controlled(); }));
  // The same chord while local.
  driver_->key(KEY_LEFTCTRL, true);
  driver_->key(KEY_LEFTALT, true);
  driver_->tap(KEY_ESC);
  driver_->key(KEY_LEFTALT, false);
  driver_->key(KEY_LEFTCTRL, false);
  EXPECT_TRUE(window_gets(KEY_B));

  seen = probe_->get();
  EXPECT_TRUE(probe_->wait_for([&](const auto& s) {
    return seen_any(s, K::RawKeyUp, keycode(KEY_LEFTCTRL)) &&
           seen_any(s, K::RawKeyUp, keycode(KEY_LEFTALT));
  })) << testing::describe(seen);
  EXPECT_FALSE(probe_->key_is_down(keycode(KEY_LEFTCTRL)));
  for (const auto& s : probe_->get()) {
    EXPECT_NE(s, (XSeen{K::RawKeyDown, keycode(KEY_ESC), {}}));
    EXPECT_NE(s, (XSeen{K::RawKeyDown, keycode(KEY_F1), {}}));
  }
  // Here the window heard only the markers and the local keys.
  std::set<int> heard;
  for (int k : window_->pressed_keys()) heard.insert(k);
  EXPECT_EQ(heard, (std::set<int>{KEY_B, KEY_LEFTCTRL, KEY_LEFTALT}));
  // The worker said once that keys reach it.
  EXPECT_EQ(count(a().log().substr(log_from), "[INPUT] Keyboard hook is receiving keys"), 1u)
      << a().log().substr(log_from);
}

TEST_F(TwoHosts, InputInjectedHereByAHostInControlIsNotForwarded) {
  auto peer = test::make_identity();
  InputSettings for_a;
  for_a.receive_enabled = true;
  for_a.trusted_hosts = {{peer.fingerprint(), "Peer"}};
  ASSERT_NO_FATAL_FAILURE(start_linked(for_a));
  ASSERT_NO_FATAL_FAILURE(engage());
  auto here = testing::XInputProbe::open(a().display());
  ASSERT_TRUE(here);
  ASSERT_TRUE(testing::eventually(
      [&] { return a().log().find("[INPUT] Accepting hosts on port") != std::string::npos; }));

  tl::expected<SecureLink, std::string> link = tl::unexpected(std::string("not run"));
  ASSERT_TRUE(vt::run_in_netns(
      b().ns(), [&] { link = connect_secure_link(vt::NetnsPair::ADDRESS_A, peer, "Peer"); }));
  ASSERT_TRUE(link) << link.error();
  ASSERT_EQ(*link->receive(), M(M::PairingAccepted{}));
  ASSERT_TRUE(link->send(M::TakeControl{}));
  ASSERT_TRUE(link->send(M::Key{KEY_X, true}));
  ASSERT_TRUE(link->send(M::Key{KEY_X, false}));
  ASSERT_TRUE(here->wait_for([&](const auto& s) {
    return seen_any(s, K::RawKeyUp, keycode(KEY_X));
  })) << a().log();
  // a's own keyboard still reaches b, and b never heard the injected key.
  EXPECT_TRUE(b_gets(KEY_Z));
  EXPECT_FALSE(seen_any(probe_->get(), K::RawKeyDown, keycode(KEY_X)))
      << testing::describe(probe_->get());
  link->close();
}

TEST_F(TwoHosts, AKilledWorkerDropsCaptureAndControlReturnsHere) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(engage());
  pid_t worker = worker_of(a()->process().pid());
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] {
    auto c = *controller(status(a()));
    return c.find("capture_backend")->type == json::Type::Null;
  })) << a().log();
  auto c = *controller(status(a()));
  EXPECT_EQ(text_of(c.find("capture_error")).rfind("input hook worker exited: ", 0), 0u)
      << text_of(c.find("capture_error"));
  EXPECT_EQ(c.find("active")->type, json::Type::Null);
  EXPECT_NE(a().log().find("[INPUT] Capture stopped: input hook worker exited: "),
            std::string::npos);
  EXPECT_TRUE(testing::eventually([&] { return !b_controlled(); }));
  EXPECT_TRUE(testing::eventually([&] { return window_gets(KEY_B, 500ms); }));

  EXPECT_EQ(a()->invoke("input_retry_backends").status, 200);
  EXPECT_TRUE(testing::eventually(
      [&] { return text_of(controller(status(a()))->find("capture_backend")) == "X11"; }));
}

// After the worker was killed, a save starts capture again while the display answers nobody, so
// that fails; control switched from the page then, and later saves and switches, leave the
// program running and answering.
TEST_F(TwoHosts, AKilledWorkerThenSavesAndSwitchesLeaveTheProgramAnswering) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(engage());
  pid_t worker = worker_of(a()->process().pid());
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGKILL);
  ASSERT_TRUE(testing::eventually([&] {
    return controller(status(a()))->find("capture_backend")->type == json::Type::Null;
  })) << a().log();
  const std::string save =
      R"({"settings":)" + InputSettings::load(a().config_dir()).serialize() + "}";
  const std::string to_b = std::string(R"({"target":")") + TARGET + "\"}";
  {
    testing::ServerGrab frozen(a().display());
    ASSERT_TRUE(frozen.held());
    auto saved = a()->invoke("set_input_settings", save);
    ASSERT_EQ(saved.status, 200) << saved.body;
  }
  auto c = *controller(status(a()));
  EXPECT_EQ(c.find("capture_backend")->type, json::Type::Null);
  EXPECT_EQ(text_of(c.find("capture_error")), "input hook worker didn't start") << a().log();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto on = a()->invoke("input_set_active", to_b);
    ASSERT_EQ(on.status, 200) << on.body << a().log();
    EXPECT_TRUE(testing::eventually([&] { return b_controlled(); }));
    auto off = a()->invoke("input_set_active", R"({"target":null})");
    ASSERT_EQ(off.status, 200) << off.body << a().log();
    auto saved = a()->invoke("set_input_settings", save);
    ASSERT_EQ(saved.status, 200) << saved.body << a().log();
  }
  EXPECT_EQ(::kill(a()->process().pid(), 0), 0);
  EXPECT_EQ(text_of(controller(status(a()))->find("capture_backend")), "X11") << a().log();
  EXPECT_EQ(state(), "connected");
  // And captured keys go to b again.
  ASSERT_NO_FATAL_FAILURE(engage());
  EXPECT_TRUE(b_gets(KEY_A)) << a().log();
}

TEST_F(TwoHosts, AStoppedMainProcessGivesTheKeyboardBackUntilItRuns) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(engage());
  ASSERT_TRUE(b_gets(KEY_A));
  EXPECT_FALSE(window_gets(KEY_B, 500ms));
  ::kill(a()->process().pid(), SIGSTOP);
  // The worker gives up waiting on its parent and lets keys through.
  bool back = testing::eventually([&] { return window_gets(KEY_B, 500ms); }, 10s);
  ::kill(a()->process().pid(), SIGCONT);
  EXPECT_TRUE(back);
  EXPECT_TRUE(
      testing::eventually([&] { return b_gets(KEY_A) && !window_gets(KEY_B, 500ms); }, 10s));
}

TEST_F(TwoHosts, AGrabHeldElsewhereReturnsControlHereAndForwardsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  testing::ForeignGrab other(a().display());
  ASSERT_TRUE(other.held());
  auto r = a()->invoke("input_set_active", std::string(R"({"target":")") + TARGET + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  for (int i = 0; i < 5; ++i) {
    driver_->tap(KEY_A);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(testing::eventually([&] {
    return a().log().find("[INPUT] Can't grab keyboard and mouse; control returns here") !=
           std::string::npos;
  })) << a().log();
  EXPECT_EQ(controller(status(a()))->find("active")->type, json::Type::Null);
  driver_->tap(KEY_A);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(seen_any(probe_->get(), K::RawKeyDown, keycode(KEY_A)))
      << testing::describe(probe_->get());
}

TEST_F(TwoHosts, ATargetKilledWithKeysHeldIsRetriedAndHoldsNothingWhenBack) {
  ASSERT_NO_FATAL_FAILURE(start_linked());
  ASSERT_NO_FATAL_FAILURE(engage());
  driver_->key(KEY_LEFTSHIFT, true);
  driver_->key(KEY_A, true);
  ASSERT_TRUE(probe_->wait_for([&](const auto&) { return probe_->key_is_down(keycode(KEY_A)); }));
  ::kill(b()->process().pid(), SIGKILL);
  ASSERT_TRUE(b()->process().wait_exit(5s));
  // Control comes back here, and a keeps trying: disconnected with the failure, then again.
  ASSERT_TRUE(testing::eventually([&] { return state() == "disconnected"; })) << a().log();
  EXPECT_EQ(controller(status(a()))->find("active")->type, json::Type::Null);
  // While b is away, something at its port that hangs up at once counts a's attempts.
  tl::expected<net::TcpListener, net::IoError> stand_in = tl::unexpected(net::IoError{});
  ASSERT_TRUE(vt::run_in_netns(b().ns(), [&] {
    stand_in =
        net::TcpListener::bind(*net::SocketAddress::parse(std::string(vt::NetnsPair::ADDRESS_B) +
                                                          ":" + std::to_string(INPUT_TCP_PORT)),
                               16);
  }));
  ASSERT_TRUE(stand_in) << stand_in.error().text;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  while (attempts.size() < 3) {
    auto c = stand_in->accept(15s);
    ASSERT_TRUE(c && *c) << "a stopped trying";
    attempts.push_back(std::chrono::steady_clock::now());
  }
  std::printf("retries after %.1f s and %.1f s\n",
              std::chrono::duration<double>(attempts[1] - attempts[0]).count(),
              std::chrono::duration<double>(attempts[2] - attempts[1]).count());
  EXPECT_TRUE(testing::eventually([&] { return state() == "disconnected"; }));
  EXPECT_NE(text_of(target()->find("error")), "<none>");
  stand_in = tl::unexpected(net::IoError{});
  driver_->key(KEY_A, false);
  driver_->key(KEY_LEFTSHIFT, false);

  probe_->take();
  ASSERT_TRUE(b().start());
  ASSERT_TRUE(testing::eventually([&] { return state() == "connected"; }, 20s)) << a().log();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(testing::only(probe_->get(), {K::RawKeyDown}).empty())
      << testing::describe(probe_->get());
  EXPECT_FALSE(probe_->key_is_down(keycode(KEY_A)));
  EXPECT_FALSE(probe_->key_is_down(keycode(KEY_LEFTSHIFT)));
}

TEST_F(TwoHosts, PageMotionIsScaledAndMotionThatOverflowsIsDropped) {
  InputSettings for_a;
  for_a.pointer_speed = 2.0f;
  ASSERT_NO_FATAL_FAILURE(start_linked(for_a));
  ASSERT_NO_FATAL_FAILURE(engage());
  probe_->warp(400, 400);
  EXPECT_EQ(a()->invoke("input_send_motion", R"({"dx":3,"dy":-1})").status, 200);
  EXPECT_TRUE(testing::eventually([&] { return probe_->pointer() == std::make_pair(406, 398); }))
      << probe_->pointer().first << "," << probe_->pointer().second;

  auto s = InputSettings::load(a().config_dir());
  s.pointer_speed = 5.0f;
  ASSERT_EQ(a()->invoke("set_input_settings", R"({"settings":)" + s.serialize() + "}").status, 200);
  probe_->warp(400, 400);
  EXPECT_EQ(a()->invoke("input_send_motion", R"({"dx":1e38,"dy":0})").status, 200);
  EXPECT_EQ(a()->invoke("input_send_motion", R"({"dx":1,"dy":1})").status, 200);
  EXPECT_TRUE(testing::eventually([&] { return probe_->pointer() == std::make_pair(405, 405); }))
      << probe_->pointer().first << "," << probe_->pointer().second;
  EXPECT_EQ(state(), "connected");
  EXPECT_TRUE(b_controlled());
}

}  // namespace
}  // namespace vendaro::input
