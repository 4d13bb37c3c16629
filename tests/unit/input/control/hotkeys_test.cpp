#include "input/control/hotkeys.h"

#include <gtest/gtest.h>

namespace vendaro::input {
namespace {

constexpr KeyCode CTRL = 29, RCTRL = 97, ALT = 56, RALT = 100, ESC = 1, SHIFT = 42, A = 30;

HotkeyOutcome fire(HotkeyAction a) {
  return hotkey::Fire{std::move(a)};
}

struct Step {
  KeyCode code;
  bool pressed;
  HotkeyOutcome outcome;
};

void run(HotkeyMatcher& m, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(m.match(steps[i].code, steps[i].pressed), steps[i].outcome) << "step " << i;
  }
}

HotkeyMatcher with_default_local() {
  HotkeyMatcher m;
  m.set_hotkeys({{{CTRL, ALT, ESC}, HotkeyLocal{}}});
  return m;
}

TEST(Hotkeys, ChordFiresOnTheKeyThatCompletesItAndOnlyThatKeyIsSwallowed) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"ctrl alt esc",
       {{CTRL, true, hotkey::Pass{}},
        {ALT, true, hotkey::Pass{}},
        {ESC, true, fire(HotkeyLocal{})},
        {ESC, false, hotkey::Swallow{}},
        {ALT, false, hotkey::Pass{}},
        {CTRL, false, hotkey::Pass{}}}},
      {"right-hand twins",
       {{RCTRL, true, hotkey::Pass{}},
        {RALT, true, hotkey::Pass{}},
        {ESC, true, fire(HotkeyLocal{})}}},
      {"esc first fires on alt",
       {{ESC, true, hotkey::Pass{}},
        {CTRL, true, hotkey::Pass{}},
        {ALT, true, fire(HotkeyLocal{})},
        {ESC, false, hotkey::Pass{}},
        {ALT, false, hotkey::Swallow{}}}},
      {"shift held as well",
       {{SHIFT, true, hotkey::Pass{}},
        {CTRL, true, hotkey::Pass{}},
        {ALT, true, hotkey::Pass{}},
        {ESC, true, fire(HotkeyLocal{})}}},
      {"repeats",
       {{CTRL, true, hotkey::Pass{}},
        {CTRL, true, hotkey::Repeat{}},
        {ALT, true, hotkey::Pass{}},
        {ESC, true, fire(HotkeyLocal{})},
        {ESC, true, hotkey::Swallow{}},
        {CTRL, true, hotkey::Repeat{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = with_default_local();
    run(m, c.steps);
  }
}

TEST(Hotkeys, LargerChordWinsAndAmongEqualsTheLaterBinding) {
  HotkeyMatcher m;
  m.set_hotkeys({{{CTRL, ALT, ESC}, HotkeyLocal{}}, {{ALT, ESC}, HotkeyTarget{"a"}}});
  run(m, {{CTRL, true, hotkey::Pass{}},
          {ALT, true, hotkey::Pass{}},
          {ESC, true, fire(HotkeyLocal{})}});
  m.clear_held();
  run(m, {{ALT, true, hotkey::Pass{}}, {ESC, true, fire(HotkeyTarget{"a"})}});

  HotkeyMatcher same;
  same.set_hotkeys({{{CTRL, ESC}, HotkeyLocal{}},
                    {{CTRL, ESC}, HotkeyTarget{"a"}},
                    {{CTRL, ESC}, HotkeyTarget{"b"}}});
  run(same, {{CTRL, true, hotkey::Pass{}}, {ESC, true, fire(HotkeyTarget{"b"})}});
}

TEST(Hotkeys, TwinKeysCollapseAndEmptyChordsNeverFire) {
  HotkeyMatcher m;
  m.set_hotkeys({{{}, HotkeyCycle{}}, {{CTRL, RCTRL}, HotkeyTarget{"a"}}});
  ASSERT_EQ(m.bindings().size(), 1u);
  EXPECT_EQ(m.bindings()[0].count, 1u);
  run(m, {{RCTRL, true, fire(HotkeyTarget{"a"})}, {A, true, hotkey::Pass{}}});

  HotkeyMatcher held;
  held.match(CTRL, true);
  held.match(RCTRL, true);
  held.match(RCTRL, false);
  EXPECT_EQ(held.held_normalized(), (std::set<KeyCode>{CTRL}));
}

TEST(Hotkeys, DebugTextNamesTheAction) {
  EXPECT_EQ(debug_text(HotkeyLocal{}), "Local");
  EXPECT_EQ(debug_text(HotkeyCycle{}), "Cycle");
  EXPECT_EQ(debug_text(HotkeyTarget{"pc-2"}), "Target(\"pc-2\")");
}

}  // namespace
}  // namespace vendaro::input
