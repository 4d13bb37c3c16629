// Capture through the hook worker on a real X server: the records of keys, buttons, the wheel and
// motion; grabbing while controlling; hotkeys held back while local; XTest input; and a worker
// or a main process that stops answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "helpers/desktop_session.h"
#include "helpers/x_input.h"
#include "input/capture/x11_capture.h"
#include "support/temp_dir.h"

namespace vendaro::testing {
namespace {

using namespace std::chrono_literals;
using input::capture::CaptureEvent;
using input::capture::CaptureHooks;
using input::capture::Key;
using input::capture::MouseButton;
using input::capture::PointerMotion;
using input::capture::Scroll;
using input::capture::X11CaptureOptions;
using input::capture::X11HookCapture;

constexpr int KEY_ESC = 1, KEY_A = 30, KEY_B = 48, KEY_LEFTCTRL = 29, KEY_LEFTALT = 56,
              KEY_LEFTSHIFT = 42;

// What the capture callback saw, with a switch that makes it stop answering. It judges as the
// controller would: `swallow` keeps everything here, and the completing key of `chord`, pressed
// with the chord's other keys held, is kept here on its press and its release.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CaptureEvent> events;
  std::atomic<bool> swallow{false};
  std::vector<int> chord;
  std::function<void()> on_fire;  // called, under `mu`, when the chord fires
  std::set<int> held, fired;
  bool wedged = false;
  bool controlled = false;
  std::vector<std::string> stopped;
  int grab_failures = 0;

  CaptureHooks hooks() {
    CaptureHooks h;
    h.on_event = [this](const CaptureEvent& e) {
      std::unique_lock l(mu);
      events.push_back(e);
      cv.wait(l, [&] { return !wedged; });
      return judge(e);
    };
    h.being_controlled = [this] {
      std::lock_guard l(mu);
      return controlled;
    };
    h.on_stopped = [this](const std::string& why) {
      std::lock_guard l(mu);
      stopped.push_back(why);
    };
    h.on_grab_failed = [this] {
      std::lock_guard l(mu);
      ++grab_failures;
    };
    return h;
  }
  bool judge(const CaptureEvent& e) {
    auto* k = std::get_if<Key>(&e);
    if (k == nullptr || chord.empty()) return swallow.load();
    if (!k->pressed) {
      held.erase(k->code);
      if (fired.erase(k->code) > 0) return true;
      return swallow.load();
    }
    held.insert(k->code);
    bool complete = k->code == chord.back() && std::all_of(chord.begin(), chord.end() - 1,
                                                           [&](int c) { return held.count(c); });
    if (!complete) return swallow.load();
    fired.insert(k->code);
    if (on_fire) on_fire();
    return true;
  }
  std::vector<CaptureEvent> take() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard l(mu);
    std::vector<T> out;
    for (auto& e : events) {
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    }
    return out;
  }
  void set_wedged(bool w) {
    {
      std::lock_guard l(mu);
      wedged = w;
    }
    cv.notify_all();
  }
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_ = std::make_unique<Xvfb>(dir_.path());
    ASSERT_FALSE(xvfb_->display().empty());
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("XDG_SESSION_TYPE");
    driver_ = std::make_unique<XInputDriver>(xvfb_->display());
    ASSERT_TRUE(driver_->ok());
  }
  void TearDown() override {
    recorder_.set_wedged(false);
    if (capture_) capture_->stop();
    capture_.reset();
    driver_.reset();
    xvfb_.reset();
  }

  // The worker is the test host in its worker mode, alone in a network namespace.
  static X11CaptureOptions options() {
    X11CaptureOptions o;
    o.worker_path = "/usr/bin/unshare";
    o.worker_args = {"-n", VENDARO_TESTHOST, "--input-hook-worker"};
    return o;
  }

  void start() {
    auto c = X11HookCapture::start(recorder_.hooks(), options());
    ASSERT_TRUE(c.has_value()) << c.error();
    capture_ = std::move(*c);
  }

  bool saw_key(int code, bool pressed) {
    return eventually(
        [&] {
          for (auto& k : recorder_.of<Key>()) {
            if (k.code == code && k.pressed == pressed) return true;
          }
          return false;
        },
        5s);
  }

  // Keys typed on the keyboard device reach the focused window: a marker key proves delivery.
  bool window_gets(FocusWindow& w, int code) {
    auto before = w.pressed_keys().size();
    driver_->tap(code);
    return eventually(
        [&] {
          auto keys = w.pressed_keys();
          for (auto i = before; i < keys.size(); ++i) {
            if (keys[i] == code) return true;
          }
          return false;
        },
        2s);
  }

  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<XInputDriver> driver_;
  Recorder recorder_;
  std::unique_ptr<X11HookCapture> capture_;
};

TEST_F(CaptureTest, ReportsKeysButtonsWheelAndMotionInEvdevTerms) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(capture_->name(), "X11");
  driver_->key(KEY_A, true);
  driver_->key(KEY_A, false);
  ASSERT_TRUE(saw_key(KEY_A, false));

  struct ButtonCase {
    int x_button;
    int code;
  };
  for (auto [x, code] : {ButtonCase{1, 272}, ButtonCase{2, 274}, ButtonCase{3, 273}}) {
    driver_->button(x, true);
    driver_->button(x, false);
  }
  for (auto [x, code] : {ButtonCase{8, 275}, ButtonCase{9, 276}}) {
    driver_->xtest_button(x, true);
    driver_->xtest_button(x, false);
  }
  for (int wheel : {4, 5, 6, 7}) {
    driver_->xtest_button(wheel, true);
    driver_->xtest_button(wheel, false);
  }
  driver_->move(7, -3);
  ASSERT_TRUE(eventually([&] { return !recorder_.of<PointerMotion>().empty(); }, 5s));
  ASSERT_TRUE(eventually([&] { return recorder_.of<Scroll>().size() >= 4; }, 5s));

  auto keys = recorder_.of<Key>();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (Key{KEY_A, true}));
  EXPECT_EQ(keys[1], (Key{KEY_A, false}));

  std::vector<MouseButton> want_buttons;
  for (int code : {272, 274, 273, 275, 276}) {
    want_buttons.push_back({static_cast<std::uint16_t>(code), true});
    want_buttons.push_back({static_cast<std::uint16_t>(code), false});
  }
  EXPECT_EQ(recorder_.of<MouseButton>(), want_buttons);

  // A press of 4 to 7 is one notch; its release is nothing.
  std::vector<Scroll> want_scroll = {{0, 120}, {0, -120}, {-120, 0}, {120, 0}};
  EXPECT_EQ(recorder_.of<Scroll>(), want_scroll);

  float dx = 0, dy = 0;
  for (auto& m : recorder_.of<PointerMotion>()) {
    dx += m.dx;
    dy += m.dy;
  }
  EXPECT_FLOAT_EQ(dx, 7);
  EXPECT_FLOAT_EQ(dy, -3);
}

TEST_F(CaptureTest, WhileGrabbedMovesAndPlacesAreReportedAsTheDistanceMoved) {
  driver_->xtest_move_to(100, 100);
  ASSERT_NO_FATAL_FAILURE(start());
  recorder_.swallow = true;
  capture_->controlling_changed(true);
  std::this_thread::sleep_for(300ms);
  recorder_.take();
  // The grab holds the pointer in the middle of the 1280x800 screen.
  driver_->xtest_move_to(670, 390);
  // A place is read from where the pointer is when its event is handled; a move that lands
  // before then would be counted twice.
  ASSERT_TRUE(eventually([&] { return !recorder_.of<PointerMotion>().empty(); }, 5s));
  driver_->move(-4, 3);
  ASSERT_TRUE(eventually(
      [&] {
        float dx = 0;
        for (auto& m : recorder_.of<PointerMotion>()) dx += m.dx;
        return dx == 26;
      },
      5s));
  float dy = 0;
  for (auto& m : recorder_.of<PointerMotion>()) dy += m.dy;
  EXPECT_EQ(dy, -7);
}

TEST_F(CaptureTest, ControllingGrabsKeyboardAndMouseAndReleasingGivesThemBack) {
  FocusWindow window(xvfb_->display());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(window_gets(window, KEY_B));

  recorder_.swallow = true;
  capture_->controlling_changed(true);
  std::this_thread::sleep_for(200ms);
  recorder_.take();
  driver_->tap(KEY_A);
  ASSERT_TRUE(saw_key(KEY_A, false));  // still captured while grabbed
  std::this_thread::sleep_for(200ms);
  for (int k : window.pressed_keys()) EXPECT_NE(k, KEY_A) << "a grabbed key reached the window";

  capture_->controlling_changed(false);
  recorder_.swallow = false;
  EXPECT_TRUE(eventually([&] { return window_gets(window, KEY_B); }, 5s));
}

// Each key typed as soon as the one before it was captured, while control is elsewhere. A key
// the worker failed to wake for would sit in the server until some later event woke it: the
// server's auto-repeat of the key then held, which shows up here as presses nobody typed.
TEST_F(CaptureTest, KeysTypedBackToBackAreEachCapturedOnceAndAtOnce) {
  constexpr std::size_t TAPS = 4000;
  ASSERT_NO_FATAL_FAILURE(start());
  recorder_.swallow = true;
  capture_->controlling_changed(true);
  std::this_thread::sleep_for(300ms);
  recorder_.take();
  auto captured = [&] {
    std::lock_guard l(recorder_.mu);
    return recorder_.events.size();
  };
  for (std::size_t i = 0; i < 2 * TAPS; ++i) {
    driver_->key(KEY_A, i % 2 == 0);
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (captured() <= i && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(20us);
    }
    ASSERT_GT(captured(), i) << "event " << i << " was not captured";
  }
  std::this_thread::sleep_for(200ms);
  auto keys = recorder_.of<Key>();
  std::size_t untyped = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != Key{KEY_A, i % 2 == 0}) ++untyped;
  }
  EXPECT_EQ(keys.size(), 2 * TAPS);
  EXPECT_EQ(untyped, 0u) << "keys out of step with what was typed";
}

TEST_F(CaptureTest, HotkeyCompletingKeyNeverReachesTheFocusedWindow) {
  FocusWindow window(xvfb_->display());
  ASSERT_NO_FATAL_FAILURE(start());
  recorder_.chord = {KEY_LEFTCTRL, KEY_LEFTALT, KEY_ESC};
  capture_->set_hotkeys({{KEY_LEFTCTRL, KEY_LEFTALT, KEY_ESC}});
  std::this_thread::sleep_for(300ms);

  // The chord alone, and with a further modifier held, which does not stop it firing.
  for (bool shift : {false, true}) {
    SCOPED_TRACE(shift ? "with Shift" : "alone");
    recorder_.take();
    if (shift) driver_->key(KEY_LEFTSHIFT, true);
    driver_->key(KEY_LEFTCTRL, true);
    driver_->key(KEY_LEFTALT, true);
    driver_->tap(KEY_ESC);
    driver_->key(KEY_LEFTALT, false);
    driver_->key(KEY_LEFTCTRL, false);
    if (shift) driver_->key(KEY_LEFTSHIFT, false);
    ASSERT_TRUE(saw_key(KEY_ESC, true));
    ASSERT_TRUE(saw_key(KEY_ESC, false));  // the grab keeps the release from the window, not us
    ASSERT_TRUE(window_gets(window, KEY_B));
    for (int k : window.pressed_keys()) EXPECT_NE(k, KEY_ESC);
  }

  // Esc alone is an ordinary key.
  EXPECT_TRUE(window_gets(window, KEY_ESC));
}

// Keys typed around a hotkey, while control is here or as the hotkey brings it back: each is
// captured once and, the completing key apart, reaches the focused window once and in order,
// each typed only once.
TEST_F(CaptureTest, KeysAroundAHotkeyAreCapturedOnceAndReachTheWindowOnce) {
  using Step = std::pair<int, bool>;
  constexpr int C = KEY_LEFTCTRL, A = KEY_LEFTALT, E = KEY_ESC, B = KEY_B;
  struct Case {
    const char* name;
    bool engaged;                    // control is on another machine until the hotkey
    std::chrono::milliseconds hold;  // how long the hotkey's key is held before what follows
    std::vector<Step> steps;
    std::vector<int> window_presses;
  };
  const std::vector<Step> after = {{C, true},  {A, true},  {E, true}, {E, false},
                                   {A, false}, {C, false}, {B, true}, {B, false}};
  const std::vector<Step> while_held = {{C, true},  {A, true},  {E, true},  {B, true},
                                        {B, false}, {E, false}, {A, false}, {C, false}};
  const std::vector<Step> modifiers_first = {{C, true},  {A, true}, {E, true},  {A, false},
                                             {C, false}, {B, true}, {B, false}, {E, false}};
  const Case cases[] = {
      {"local, typed after the release", false, 100ms, after, {C, A, B}},
      {"local, all at once", false, 0ms, after, {C, A, B}},
      {"local, typed while the key is held", false, 100ms, while_held, {C, A, B}},
      {"local, modifiers let go first", false, 100ms, modifiers_first, {C, A, B}},
      {"coming back, typed after the release", true, 0ms, after, {B}},
      {"coming back, typed while the key is held", true, 0ms, while_held, {B}},
  };

  ASSERT_NO_FATAL_FAILURE(start());
  capture_->set_hotkeys({{C, A, E}});
  {
    std::lock_guard l(recorder_.mu);
    recorder_.chord = {C, A, E};
    recorder_.on_fire = [this] {
      if (!recorder_.swallow.exchange(false)) return;
      capture_->controlling_changed(false);
    };
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FocusWindow window(xvfb_->display());
    if (c.engaged) {
      recorder_.swallow = true;
      capture_->controlling_changed(true);
    }
    std::this_thread::sleep_for(300ms);
    recorder_.take();

    // Apart from that hold, the keys follow one another with no pause.
    for (auto [code, pressed] : c.steps) {
      driver_->key(code, pressed);
      if (code == E && pressed) std::this_thread::sleep_for(c.hold);
    }
    EXPECT_TRUE(saw_key(B, false));
    EXPECT_TRUE(eventually(
        [&] {
          auto keys = window.pressed_keys();
          return std::find(keys.begin(), keys.end(), B) != keys.end();
        },
        3s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(window.pressed_keys(), c.window_presses);

    std::vector<Step> seen;
    for (auto& k : recorder_.of<Key>()) seen.emplace_back(k.code, k.pressed);
    EXPECT_EQ(seen, c.steps);
    EXPECT_FALSE(recorder_.swallow.load());
  }
}

TEST_F(CaptureTest, XTestInputIsFlaggedAndPassesUncapturedWhileControlled) {
  ASSERT_NO_FATAL_FAILURE(start());
  driver_->xtest_key(KEY_A, true);
  driver_->xtest_key(KEY_A, false);
  ASSERT_TRUE(saw_key(KEY_A, false));  // another XTest client's input is captured as usual

  {
    std::lock_guard l(recorder_.mu);
    recorder_.controlled = true;
  }
  recorder_.take();
  driver_->xtest_key(KEY_B, true);
  driver_->xtest_key(KEY_B, false);
  driver_->tap(KEY_A);  // the keyboard device still counts while controlled
  ASSERT_TRUE(saw_key(KEY_A, false));
  for (auto& k : recorder_.of<Key>()) EXPECT_NE(k.code, KEY_B);
}

TEST_F(CaptureTest, WorkerDeathIsReportedWithItsSignal) {
  ASSERT_NO_FATAL_FAILURE(start());
  pid_t pid = capture_->worker_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard l(recorder_.mu);
        return !recorder_.stopped.empty();
      },
      5s));
  EXPECT_EQ(recorder_.stopped[0], "input hook worker exited: killed by signal 9 (Killed)");
  EXPECT_TRUE(capture_->failed());
  EXPECT_EQ(capture_->worker_pid(), -1);  // reaped
}

TEST_F(CaptureTest, StopReapsTheWorkerWithoutReport) {
  ASSERT_NO_FATAL_FAILURE(start());
  pid_t pid = capture_->worker_pid();
  capture_->stop();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(recorder_.stopped.empty());
}

TEST_F(CaptureTest, UnansweredRecordsGiveTheKeyboardBackUntilAnswersResume) {
  FocusWindow window(xvfb_->display());
  ASSERT_NO_FATAL_FAILURE(start());
  recorder_.swallow = true;
  capture_->controlling_changed(true);
  std::this_thread::sleep_for(200ms);
  driver_->tap(KEY_A);
  ASSERT_TRUE(saw_key(KEY_A, false));
  for (int k : window.pressed_keys()) ASSERT_NE(k, KEY_A);

  recorder_.set_wedged(true);
  driver_->tap(KEY_A);  // its verdict never comes
  EXPECT_TRUE(eventually([&] { return window_gets(window, KEY_B); }, 3s));
  // The key the grab took while its answer was awaited passes through too, once.
  auto keys = window.pressed_keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), KEY_A), 1);

  recorder_.set_wedged(false);
  std::this_thread::sleep_for(300ms);
  auto before = window.pressed_keys().size();
  driver_->tap(KEY_A);
  ASSERT_TRUE(eventually([&] { return recorder_.of<Key>().size() >= 6; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(window.pressed_keys().size(), before) << "the grab did not come back";
}

TEST_F(CaptureTest, GrabHeldElsewhereIsReportedAndNothingIsForwardedMeanwhile) {
  ForeignGrab other(xvfb_->display());
  ASSERT_TRUE(other.held());
  ASSERT_NO_FATAL_FAILURE(start());
  recorder_.swallow = true;
  capture_->controlling_changed(true);
  std::this_thread::sleep_for(100ms);
  recorder_.take();
  driver_->tap(KEY_A);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard l(recorder_.mu);
        return recorder_.grab_failures == 1;
      },
      5s));
  EXPECT_TRUE(recorder_.of<Key>().empty()) << "a key went to the other client and was judged too";
}

TEST(CaptureStart, NoDisplayIsNamed) {
  ::setenv("DISPLAY", ":9876", 1);
  ::unsetenv("XDG_SESSION_TYPE");
  Recorder r;
  X11CaptureOptions o;
  o.worker_path = "/usr/bin/unshare";
  o.worker_args = {"-n", VENDARO_TESTHOST, "--input-hook-worker"};
  auto c = X11HookCapture::start(r.hooks(), o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "couldn't install input hooks: can't open the X display :9876");

  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  c = X11HookCapture::start(r.hooks(), o);
  ::unsetenv("XDG_SESSION_TYPE");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "Keyboard and mouse capture needs an X11 session (this session is wayland)");

  o.worker_path = "/nonexistent/worker";
  c = X11HookCapture::start(r.hooks(), o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().rfind("couldn't start the input hook worker: ", 0), 0u) << c.error();
}

}  // namespace
}  // namespace vendaro::testing
