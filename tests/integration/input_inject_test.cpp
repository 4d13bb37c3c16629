// The XTest back end against a real X server: what applications there see.
#include <gtest/gtest.h>

#include <thread>

#include "helpers/desktop_session.h"
#include "support/temp_dir.h"
#include "helpers/x_input_probe.h"
#include "input/inject/injector.h"
#include "input/inject/xtest_injector.h"
#include "input/x11/connection.h"

// Last: its macros clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vendaro::input {
namespace {

using testing::XSeen;
using K = XSeen::Kind;

struct XTestInjection : ::testing::Test {
  testing::TempDir dir;
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<testing::XInputProbe> probe;
  InjectorPtr injector;

  void SetUp() override {
    if (!testing::have_program("Xvfb")) GTEST_SKIP() << "no Xvfb";
    xvfb = std::make_unique<testing::Xvfb>(dir.path());
    ASSERT_FALSE(xvfb->display().empty());
    probe = testing::XInputProbe::open(xvfb->display());
    ASSERT_TRUE(probe);
    auto made = open_xtest_injector(xvfb->display().c_str());
    ASSERT_TRUE(made) << made.error();
    injector = std::move(*made);
    EXPECT_STREQ(injector->name(), "XTest");
  }

  // What the probe saw once `count` events of these kinds have come in.
  // With a count of 0, what came within a short look (nothing, when nothing should).
  std::vector<XSeen> seen(std::size_t count, std::initializer_list<K> kinds) {
    if (count > 0) {
      probe->wait_for([&](const auto& s) { return testing::only(s, kinds).size() >= count; });
    }
    // A short look for anything more than expected.
    std::this_thread::sleep_for(std::chrono::milliseconds(count > 0 ? 50 : 200));
    return testing::only(probe->take(), kinds);
  }
};

std::vector<XSeen> clicks(unsigned button, int n) {
  std::vector<XSeen> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({K::RawButtonDown, button, {}});
    out.push_back({K::RawButtonUp, button, {}});
  }
  return out;
}

TEST_F(XTestInjection, KeysLandOnTheirKeycodes) {
  const std::pair<std::uint16_t, unsigned> cases[] = {{30, 38}, {119, 127}, {1, 9}};
  for (auto [code, keycode] : cases) {
    ASSERT_TRUE(injector->key(code, true));
    ASSERT_TRUE(injector->key(code, false));
    EXPECT_EQ(seen(2, {K::RawKeyDown, K::RawKeyUp}),
              (std::vector<XSeen>{{K::RawKeyDown, keycode, {}}, {K::RawKeyUp, keycode, {}}}))
        << code;
  }
  EXPECT_TRUE(injector->key(300, true));
  EXPECT_TRUE(injector->key(0, true));
  EXPECT_TRUE(seen(0, {K::RawKeyDown, K::RawKeyUp}).empty());
}

TEST_F(XTestInjection, ButtonsByTheirMapping) {
  const std::pair<std::uint16_t, unsigned> cases[] = {{272, 1}, {273, 3}, {274, 2}, {275, 8},
                                                      {276, 9}, {277, 9}, {278, 8}};
  for (auto [code, button] : cases) {
    ASSERT_TRUE(injector->button(code, true));
    ASSERT_TRUE(injector->button(code, false));
    EXPECT_EQ(seen(2, {K::RawButtonDown, K::RawButtonUp}), clicks(button, 1)) << code;
  }
  EXPECT_TRUE(injector->button(279, true));
  EXPECT_TRUE(seen(0, {K::RawButtonDown}).empty());
}

TEST_F(XTestInjection, WheelAmountsBecomeClicksVerticalFirstAtMostTenPerAxis) {
  ASSERT_TRUE(injector->scroll(120, -120));
  auto both = clicks(5, 1);
  auto right = clicks(7, 1);
  both.insert(both.end(), right.begin(), right.end());
  EXPECT_EQ(seen(4, {K::RawButtonDown, K::RawButtonUp}), both);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(injector->scroll(0, 30));
  EXPECT_EQ(seen(2, {K::RawButtonDown, K::RawButtonUp}), clicks(4, 1));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(injector->scroll(0, 1e9f));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(seen(20, {K::RawButtonDown, K::RawButtonUp}), clicks(4, 10));
  EXPECT_TRUE(seen(0, {K::RawButtonDown}).empty());
}

TEST_F(XTestInjection, MotionCarriesFractionsAndNeverWraps) {
  probe->warp(100, 100);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(injector->move_pointer(0.4f, 0));
  ASSERT_TRUE(probe->wait_for([&](const auto&) { return probe->pointer().first == 101; }))
      << probe->pointer().first;
  probe->warp(100, 100);
  ASSERT_TRUE(injector->move_pointer(40000, 0));
  int right_edge = probe->screen_width() - 1;
  EXPECT_TRUE(probe->wait_for([&](const auto&) { return probe->pointer().first == right_edge; }))
      << probe->pointer().first;
}

TEST_F(XTestInjection, TextTypesKeysymsThroughTheKeymapOrASpareKeycode) {
  ASSERT_TRUE(injector->type_text("a\r\nb"));
  EXPECT_EQ(
      seen(3, {K::KeySym}),
      (std::vector<XSeen>{{K::KeySym, 'a', {}}, {K::KeySym, 0xff0d, {}}, {K::KeySym, 'b', {}}}));
  ASSERT_TRUE(
      injector->type_text("\xc3\xa9\xf0\x9f\x98\x80"
                          "A"));
  EXPECT_EQ(seen(3, {K::KeySym}),
            (std::vector<XSeen>{
                {K::KeySym, 0xe9, {}}, {K::KeySym, 0x0101f600, {}}, {K::KeySym, 'A', {}}}));
  // Many characters outside the keymap in one text, each typed as itself.
  std::string greek;
  std::vector<XSeen> expect;
  for (char32_t cp = 0x3b1; cp < 0x3b1 + 20; ++cp) {
    greek += static_cast<char>(0xce + (cp >= 0x3c0));
    greek += static_cast<char>(0x80 | (cp & 0x3f));
    expect.push_back({K::KeySym, 0x01000000 + cp, {}});
  }
  ASSERT_TRUE(injector->type_text(greek));
  EXPECT_EQ(seen(expect.size(), {K::KeySym}), expect);
}

TEST_F(XTestInjection, SpareKeycodesAreGivenBackWhenTheInjectorGoes) {
  ASSERT_TRUE(injector->type_text("\xc3\xa9"));
  seen(1, {K::KeySym});
  unsigned spare = 0;
  for (unsigned kc = 8; kc < 256 && spare == 0; ++kc)
    if (probe->keysym_of(kc) == 0xe9) spare = kc;
  ASSERT_NE(spare, 0u);
  injector.reset();
  EXPECT_EQ(probe->keysym_of(spare), 0u);
}

TEST_F(XTestInjection, ReplacingTheBackEndLeavesNoKeyDownInTheServer) {
  TrackedInjector tracked;
  tracked.replace(std::move(injector));
  ASSERT_TRUE(tracked.key(42, true));
  ASSERT_TRUE(tracked.button(272, true));
  ASSERT_TRUE(probe->wait_for([&](const auto&) { return probe->key_is_down(50); }));
  tracked.reset();
  EXPECT_TRUE(probe->wait_for([&](const auto& s) {
    return std::count(s.begin(), s.end(), XSeen{K::RawKeyUp, 50, {}}) == 1 &&
           std::count(s.begin(), s.end(), XSeen{K::RawButtonUp, 1, {}}) == 1;
  })) << testing::describe(probe->get());
  EXPECT_FALSE(probe->key_is_down(50));
}

TEST_F(XTestInjection, ProtocolErrorsAndALostServerAreTextsNotAnExit) {
  auto conn = x11::Connection::open(xvfb->display().c_str());
  ASSERT_TRUE(conn) << conn.error();
  KeySym none = NoSymbol;
  XChangeKeyboardMapping((*conn)->display(), 0, 1, &none, 1);  // keycode 0: BadValue
  auto r = (*conn)->sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("X error: BadValue", 0), 0u) << r.error();
  EXPECT_TRUE((*conn)->sync());

  std::string name = xvfb->display();
  probe.reset();  // the probe's own connection would end this process with the server
  xvfb.reset();
  auto lost = (*conn)->sync();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "Lost the X display " + name);
  auto k = injector->key(30, true);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), "Lost the X display " + name);
  EXPECT_FALSE(injector->type_text("x"));
  injector.reset();
  conn->reset();
}

TEST(XTestInjectorOpen, SaysWhyItCannot) {
  auto none = open_xtest_injector(":987");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Can't open the X display :987");
}

// A receiving side killed while a host held a key leaves it down in the X server; the next
// injector on that display lets it go.
TEST(XTestLeftOverKeys, TheNextInjectorReleasesWhatADeadOneLeftHeld) {
  if (!testing::have_program("Xvfb")) GTEST_SKIP() << "no Xvfb";
  testing::TempDir dir;
  testing::Xvfb xvfb(dir.path());
  ASSERT_FALSE(xvfb.display().empty());
  constexpr unsigned KEYCODE_A = 38;
  auto held = [&] {
    Display* d = XOpenDisplay(xvfb.display().c_str());
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    return ((keys[KEYCODE_A / 8] >> (KEYCODE_A % 8)) & 1) != 0;
  };
  {
    Display* d = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(d, nullptr);
    XTestFakeKeyEvent(d, KEYCODE_A, True, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  ASSERT_TRUE(held());
  auto made = open_xtest_injector(xvfb.display().c_str());
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(held());
}

}  // namespace
}  // namespace vendaro::input
