#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "input/inject/injector.h"
#include "input/inject/x11_mapping.h"
#include "input/setup.h"
#include "unit/input/helpers/fake_injector.h"

namespace vendaro::input {
namespace {

using test::FakeInjector;
using test::InjectionLog;
using Lines = std::vector<std::string>;

struct Tracked : ::testing::Test {
  std::shared_ptr<InjectionLog> log = std::make_shared<InjectionLog>();
  TrackedInjector t;
  void SetUp() override { t.replace(std::make_unique<FakeInjector>(log)); }
};

TEST_F(Tracked, RepeatedPressesAndStrayReleasesAreNotPassedOn) {
  EXPECT_TRUE(t.key(30, true));
  EXPECT_TRUE(t.key(30, true));
  EXPECT_TRUE(t.key(31, false));
  EXPECT_TRUE(t.key(30, false));
  EXPECT_TRUE(t.button(272, false));
  EXPECT_EQ(log->take(), (Lines{"key 30 down", "key 30 up"}));
}

TEST_F(Tracked, ReleaseAllLetsGoOfButtonsThenKeysThenModifiers) {
  (void)t.key(42, true);
  (void)t.key(30, true);
  (void)t.button(272, true);
  (void)t.key(29, true);
  (void)t.key(17, true);
  log->take();
  t.release_all();
  EXPECT_EQ(log->take(), (Lines{"button 272 up", "key 17 up", "key 30 up", "key 29 up", "key 42 up",
                                "released all"}));
  EXPECT_TRUE(t.held_keys().empty());
  EXPECT_TRUE(t.held_buttons().empty());
}

TEST_F(Tracked, ReplacingTheBackEndReleasesWhatTheOldOneHeldFirst) {
  (void)t.key(42, true);
  log->take();
  auto next_log = std::make_shared<InjectionLog>();
  t.replace(std::make_unique<FakeInjector>(next_log));
  EXPECT_EQ(log->take(), (Lines{"key 42 up", "released all", "dropped"}));
  // The host's later release is a stray for the new back end.
  (void)t.key(42, false);
  EXPECT_TRUE(next_log->take().empty());
  t.reset();
  EXPECT_EQ(next_log->take(), (Lines{"released all", "dropped"}));
  EXPECT_FALSE(t.has_injector());
}

TEST_F(Tracked, TheSetChangesEvenWhenTheBackEndFails) {
  auto failing = std::make_unique<FakeInjector>(log);
  failing->fail_with = "blocked";
  t.replace(std::move(failing));
  EXPECT_EQ(t.key(30, true).error(), "blocked");
  EXPECT_EQ(t.held_keys().count(30), 1u);
}

TEST(SplitModifierKeys, KeepsInputOrder) {
  auto [mods, others] = split_modifier_keys({30, 126, 42, 17, 29, 100, 56, 54, 97, 125});
  EXPECT_EQ(mods, (std::vector<std::uint16_t>{126, 42, 29, 100, 56, 54, 97, 125}));
  EXPECT_EQ(others, (std::vector<std::uint16_t>{30, 17}));
}

TEST(X11Map, KeysAreEvdevPlusEightWithinTheKeymap) {
  EXPECT_EQ(x11map::keycode_for_evdev(30), 38u);
  EXPECT_EQ(x11map::keycode_for_evdev(119), 127u);
  EXPECT_EQ(x11map::keycode_for_evdev(1), 9u);
  EXPECT_EQ(x11map::keycode_for_evdev(247), 255u);
  EXPECT_EQ(x11map::keycode_for_evdev(0), std::nullopt);
  EXPECT_EQ(x11map::keycode_for_evdev(248), std::nullopt);
  EXPECT_EQ(x11map::keycode_for_evdev(300), std::nullopt);
}

TEST(X11Map, Buttons) {
  const std::pair<std::uint16_t, std::optional<unsigned>> cases[] = {
      {272, 1},           {273, 3}, {274, 2}, {275, 8},
      {276, 9},           {277, 9}, {278, 8}, {279, std::nullopt},
      {271, std::nullopt}};
  for (auto [code, button] : cases) EXPECT_EQ(x11map::button_for_evdev(code), button) << code;
}

TEST(X11Map, WheelAmountsBecomeWholeClicksVerticalFirst) {
  x11map::WheelAccumulator w;
  auto c = w.add(120, -120);
  EXPECT_EQ(c.vertical, -1);
  EXPECT_EQ(c.horizontal, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.add(0, 30).vertical, 0);
  EXPECT_EQ(w.add(0, 30).vertical, 1);
  EXPECT_EQ(w.add(0, 0).vertical, 0);
  // Signs accumulate apart: down then up cancels.
  EXPECT_EQ(w.add(0, -60).vertical, 0);
  EXPECT_EQ(w.add(0, 60).vertical, 0);
  EXPECT_EQ(w.add(-240, 0).horizontal, -2);
}

TEST(X11Map, AHugeWheelAmountGivesAtMostTenClicksAndLeavesNothingBehind) {
  x11map::WheelAccumulator w;
  EXPECT_EQ(w.add(0, 1e9f).vertical, 10);
  EXPECT_EQ(w.add(-1e38f, 0).horizontal, -10);
  // What was dropped does not come back as later clicks.
  EXPECT_EQ(w.add(0, 0).vertical, 0);
  EXPECT_EQ(w.add(0, 1).vertical, 0);
}

TEST(X11Map, MotionKeepsSignedRemaindersAndClampsToSixteenBits) {
  x11map::MotionAccumulator m;
  EXPECT_EQ(m.add(0.4f, 0).dx, 0);
  EXPECT_EQ(m.add(0.4f, 0).dx, 0);
  EXPECT_EQ(m.add(0.4f, 0).dx, 1);
  EXPECT_NEAR(m.remainder_x(), 0.2f, 1e-5);
  EXPECT_EQ(m.add(-0.6f, 0).dx, 0);
  EXPECT_NEAR(m.remainder_x(), -0.4f, 1e-5);
  x11map::MotionAccumulator big;
  auto p = big.add(40000, -1e30f);
  EXPECT_EQ(p.dx, 32767);
  EXPECT_EQ(p.dy, -32767);
  EXPECT_EQ(big.add(0, 0).dx, 0);  // the cut part is not carried
}

TEST(X11Map, TextKeysyms) {
  using V = std::vector<unsigned long>;
  const std::pair<std::string, V> cases[] = {
      {"a\r\nb", {'a', x11map::KEYSYM_RETURN, 'b'}},
      {"\n\r", {x11map::KEYSYM_RETURN, x11map::KEYSYM_RETURN}},
      {"\r\r\n", {x11map::KEYSYM_RETURN, x11map::KEYSYM_RETURN}},
      {"\n\n", {x11map::KEYSYM_RETURN, x11map::KEYSYM_RETURN}},
      {"a\tb", {'a', x11map::KEYSYM_TAB, 'b'}},
      {std::string("x\x01\x1b\x7f", 4) + "\xc2\x85y", {'x', 'y'}},
      {"\xc3\xa9\xf0\x9f\x98\x80", {0xe9, 0x0101f600}},
      {"\xc2\xa0~\xc4\x80", {0xa0, '~', 0x01000100}},
      {"", {}},
  };
  for (const auto& [text, syms] : cases) EXPECT_EQ(x11map::text_keysyms(text), syms) << text;
}

}  // namespace
}  // namespace vendaro::input

namespace vendaro::input {
namespace {

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(InjectorSetup, TheSessionDecidesWhetherInjectionCanStart) {
  struct Case {
    const char* display;
    const char* session;
    std::string expect_session;
    bool can_capture;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, nullptr, "tty", false, "No X display (DISPLAY is not set)"},
      {"", "x11", "x11", false, "No X display (DISPLAY is not set)"},
      {":97", "wayland", "wayland", false,
       "Input injection needs an X11 session (this session is wayland)"},
      {":97", nullptr, "x11", true, "Can't open the X display :97"},
      {":97", "x11", "x11", true, "Can't open the X display :97"},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("DISPLAY", c.display);
    env.set("XDG_SESSION_TYPE", c.session);
    auto setup = SetupStatus::current();
    EXPECT_EQ(setup.session, c.expect_session);
    EXPECT_EQ(setup.can_capture, c.can_capture);
    EXPECT_FALSE(setup.can_install || setup.accessibility_enabled || setup.ime_selected ||
                 setup.accessibility_consent);
    auto made = create_injector(std::nullopt, {});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
  }
}

}  // namespace
}  // namespace vendaro::input
