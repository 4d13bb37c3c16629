// The dialogs in the real program's window (WebKitGTK under Xvfb) with keys from the X server
// through xdotool: the hotkey recorder, Tab kept inside an open dialog, and screenshots.
#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/shell_fixture.h"

namespace vendaro::testing {
namespace {

using namespace std::chrono_literals;

// One sender aimed at a device that is not there, one receiver; nothing starts.
constexpr const char* STORED =
    R"({"senders": [{"id": "tx-a", "label": "Kitchen", "target_ip": "10.0.0.6",)"
    R"( "target_hostname": "loft", "target_endpoint_id": "rx-loft",)"
    R"( "target_endpoint_label": "Loft speakers", "input_device_id": null, "channels": "auto",)"
    R"( "use_manual_ip": false, "auto_start": false, "volume": 0.8}],)"
    R"( "receivers": [{"id": "rx-a", "label": "Speakers", "output_device_id": null,)"
    R"( "auto_start": false, "volume": 1.0}], "canvas_layout": {}})";

constexpr const char* CYCLE_CHIP = "[aria-label^=\"Cycle hotkey:\"]";

class PageDialogs : public PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    if (IsSkipped()) return;
    store(STORED);
    program_ = start_program();
    ASSERT_TRUE(wait_page_loaded(*program_)) << program_->output();
    ASSERT_TRUE(eventually([&] { return exists(".canvas-node.kind-receiver"); }))
        << program_->output();
    ASSERT_EQ(xdotool("search --onlyvisible --name '^Vendaro$' windowfocus"), 0);
  }
  bool exists(const std::string& selector) const {
    return eval("return document.querySelector(" + quoted(selector) + ") !== null") == "true";
  }
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("\\'") : std::string(1, c);
    return out + "'";
  }
  // Focuses the element, as a keyboard user would have, and clicks it.
  void press(const std::string& selector) {
    ASSERT_EQ(eval("const el = document.querySelector(" + quoted(selector) +
                   "); if (!el) return false; el.focus(); el.click(); return true"),
              "true")
        << selector;
  }
  std::string text_of(const std::string& selector) const {
    return eval("return document.querySelector(" + quoted(selector) + ")?.textContent ?? null");
  }
  int dialogs() const {
    return std::stoi(eval("return document.querySelectorAll('.modal-dialog').length"));
  }
  std::string cycle_hotkey() const {
    return eval(
        "const s = await window.__VENDARO_BRIDGE__.invoke('get_input_status');"
        "return JSON.stringify(s.settings.cycle_hotkey)");
  }
  bool recording() const {
    return eval(std::string("return document.querySelector(") + quoted(CYCLE_CHIP) +
                ").classList.contains('recording')") == "true";
  }
  // The this-device dialog with keyboard and mouse control switched on, so its recorders show.
  void open_hotkeys() {
    press("[aria-label=\"Configure this device\"]");
    ASSERT_TRUE(eventually([&] { return dialogs() == 1; }));
    if (!exists(CYCLE_CHIP)) {
      ASSERT_EQ(eval("const box = [...document.querySelectorAll('.checkbox-row')].find(r => "
                     "r.textContent === 'Control other devices from this one');"
                     "box.querySelector('input').click(); return true"),
                "true");
    }
    ASSERT_TRUE(eventually([&] { return exists(CYCLE_CHIP); }, 20s)) << program_->output();
  }

  std::optional<Child> program_;
};

struct KeyStep {
  std::string keys;  // xdotool arguments
  std::string chip;  // the chip's text afterwards
};

struct KeyScript {
  std::string name;
  std::vector<KeyStep> steps;
  // The cycle hotkey stored at the end, or empty: the recorder is still recording.
  std::string stored;
};

TEST_F(PageDialogs, TheRecorderTakesKeysFromTheXServer) {
  open_hotkeys();
  const std::vector<KeyScript> scripts = {
      {"a chord reports once its last key is up",
       {{"keydown Control_L keydown Alt_L key 2", "Ctrl + Alt + 2"},
        {"keyup Alt_L", "Ctrl + Alt + 2"},
        {"keyup Control_L", "Ctrl + Alt + 2"}},
       "[29,56,3]"},
      // By keycode: for the keysym Control_R xdotool presses Control_L first.
      {"the right-hand Ctrl keeps its code",
       {{"keydown 105 key k keyup 105", "Right Ctrl + K"}},
       "[97,37]"},
      {"Esc is a key of the chord, and the dialog stays",
       {{"keydown Control_L key Escape keyup Control_L", "Ctrl + Esc"}},
       "[29,1]"},
      {"modifiers alone keep it recording", {{"key Control_L key Alt_L", "Press keys…"}}, ""},
      {"a lone typing key is a hotkey", {{"key a", "A"}}, "[30]"},
      {"a lone Esc is a hotkey, and the dialog stays", {{"key Escape", "Esc"}}, "[1]"},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    auto before = cycle_hotkey();
    press(CYCLE_CHIP);
    ASSERT_TRUE(eventually([&] { return recording(); }));
    for (const auto& step : script.steps) {
      ASSERT_EQ(xdotool(step.keys), 0) << step.keys;
      EXPECT_TRUE(eventually([&] { return text_of(CYCLE_CHIP) == "\"" + step.chip + "\""; }))
          << step.keys << ": " << text_of(CYCLE_CHIP);
      if (&step != &script.steps.back()) {
        EXPECT_EQ(cycle_hotkey(), before) << step.keys;
      }
    }
    if (script.stored.empty()) {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(recording());
      EXPECT_EQ(cycle_hotkey(), before);
      press(CYCLE_CHIP);
      EXPECT_TRUE(eventually([&] { return !recording(); }));
    } else {
      EXPECT_TRUE(eventually([&] { return cycle_hotkey() == "\"" + script.stored + "\""; }))
          << cycle_hotkey();
      EXPECT_FALSE(recording());
    }
    EXPECT_EQ(dialogs(), 1);
  }
}

TEST_F(PageDialogs, AfterTheDialogClosesMidRecordingKeysReachThePageAgain) {
  open_hotkeys();
  press("[aria-label^=\"Return hotkey:\"]");
  press(".modal-close");
  ASSERT_TRUE(eventually([&] { return dialogs() == 0; }));
  press("[aria-label=\"Configure Kitchen\"]");
  ASSERT_TRUE(eventually([&] { return dialogs() == 1; }));
  ASSERT_EQ(eval("const f = document.getElementById('tx-a-name'); f.focus(); f.select(); "
                 "return document.activeElement === f"),
            "true");
  ASSERT_EQ(xdotool("type Hall"), 0);
  EXPECT_TRUE(eventually([&] { return eval("return document.getElementById('tx-a-name').value") ==
                                      "\"Hall\""; }));
  ASSERT_EQ(xdotool("key Escape"), 0);
  EXPECT_TRUE(eventually([&] { return dialogs() == 0; }));
  // Escape committed the name on its way out.
  EXPECT_TRUE(eventually(
      [&] { return read_text(settings()).find("\"label\": \"Hall\"") != std::string::npos; }));
}

struct Opened {
  std::string name;
  std::vector<std::string> openers;  // clicked in order
  int closes;                        // Escapes that close it and the dialogs under it
};

TEST_F(PageDialogs, TabStaysInsideEachDialogAndScreenshotsAtBothSizes) {
  const std::vector<Opened> dialogs_to_open = {
      {"this-device", {"[aria-label=\"Configure this device\"]"}, 1},
      {"sender", {"[aria-label=\"Configure Kitchen\"]"}, 1},
      {"receiver", {"[aria-label=\"Configure Speakers\"]"}, 1},
      {"privacy", {"[aria-label=\"Configure this device\"]", ".text-link"}, 2},
  };
  for (auto [width, height] : {std::pair{960, 640}, std::pair{420, 420}}) {
    if (width != 960) resize(width, height);
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    for (const auto& dialog : dialogs_to_open) {
      SCOPED_TRACE(dialog.name + " at " + size);
      for (const auto& opener : dialog.openers) {
        int before = dialogs();
        press(opener);
        ASSERT_TRUE(eventually([&] { return dialogs() == before + 1; }));
      }
      keep_screenshot("window-dialog-" + dialog.name + "-" + size + ".png", width, height);
      if (width == 960) {
        for (int i = 0; i < 24; ++i) {
          ASSERT_EQ(xdotool(i % 7 == 6 ? "key shift+Tab" : "key Tab"), 0);
          std::this_thread::sleep_for(30ms);
          // Inside the dialog opened last, with a visible ring.
          EXPECT_EQ(eval("const boxes = document.querySelectorAll('.modal-dialog');"
                         "const el = document.activeElement; const s = getComputedStyle(el);"
                         "const ring = (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) "
                         ">= 2) || s.boxShadow !== 'none';"
                         "return [boxes[boxes.length - 1].contains(el), ring].join()"),
                    "\"true,true\"")
              << "press " << i << " on "
              << eval("return document.activeElement.outerHTML.slice(0, 80)");
        }
      }
      for (int i = 0; i < dialog.closes; ++i) {
        int before = dialogs();
        ASSERT_EQ(xdotool("key Escape"), 0);
        ASSERT_TRUE(eventually([&] { return dialogs() == before - 1; }));
      }
      EXPECT_EQ(dialogs(), 0);
    }
  }
}

}  // namespace
}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
