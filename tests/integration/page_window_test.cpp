// The page in the real program's window (WebKitGTK under Xvfb): what depends on the engine and
// on the real back end behind the bridge.
#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>

#include <thread>

#include "helpers/shell_fixture.h"
#include "helpers/x11_probe.h"

namespace vendaro::testing {
namespace {

using namespace std::chrono_literals;

// One automatic sender aimed at an address by hand, so it starts without discovery; nothing
// listens there, so it stays connecting.
constexpr const char* STORED = R"({
  "senders": [
    {
      "id": "tx-a",
      "label": "Kitchen",
      "target_ip": "127.0.0.1",
      "target_hostname": null,
      "target_endpoint_id": "rx-far",
      "target_endpoint_label": null,
      "input_device_id": null,
      "channels": "auto",
      "use_manual_ip": true,
      "auto_start": true,
      "volume": 0.8
    }
  ],
  "receivers": [],
  "canvas_layout": {
    "self": {
      "x": 0.0,
      "y": 0.0
    }
  }
})";

class PageWindow : public PageWindowTest {
 protected:
  // The ids of the senders the back end holds, joined by commas.
  std::string sender_ids() {
    return eval(
        "const info = await window.__VENDARO_BRIDGE__.invoke('get_stream_info');"
        "return info.senders.map(s => s.id).join()");
  }
  std::string toast() {
    return eval("return document.querySelector('.toast-message')?.textContent ?? null");
  }
};

TEST_F(PageWindow, MinimizedStartsTheAutomaticStreamsWhileTheWindowStaysHidden) {
  store(STORED);
  auto program = start_program({"--minimized"});
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  EXPECT_TRUE(eventually([&] {
    return eval(
               "const s = (await window.__VENDARO_BRIDGE__.invoke('get_stream_info')).senders;"
               "return s.length === 1 && s[0].running") == "true";
  })) << program.output();
  EXPECT_EQ(hook("visible"), "false");
  auto window = find_window(xvfb_->display(), "Vendaro");
  EXPECT_FALSE(window && window->viewable);
  // The page saved the lists as the back end holds them: the address it started with.
  auto saved = read_text(settings());
  EXPECT_NE(saved.find("\"target_ip\": \"127.0.0.1\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"volume\": 0.8"), std::string::npos) << saved;
}

TEST_F(PageWindow, ASettingsFileThatCannotBeReadIsNeverSavedOver) {
  std::filesystem::create_directories(settings());
  auto program = start_program();
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  EXPECT_TRUE(eventually([&] {
    return toast() == "\"Failed to read settings: Is a directory (os error 21)\"";
  })) << program.output();
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(std::filesystem::is_directory(settings()));
  EXPECT_EQ(sender_ids(), "\"\"");

  // Once the file reads, its streams reach the back end and the file keeps its content.
  std::filesystem::remove(settings());
  store(STORED);
  EXPECT_TRUE(eventually([&] { return sender_ids() == "\"tx-a\""; }));
  EXPECT_TRUE(
      eventually([&] { return read_text(settings()).find("\"tx-a\"") != std::string::npos; }));
  EXPECT_NE(read_text(settings()).find("\"canvas_layout\""), std::string::npos);
}

TEST_F(PageWindow, AnUnreadableStartAtLoginEntryCostsNotTheSettings) {
  store(STORED);
  std::filesystem::create_directories(config_home_ / "autostart" / "dev.lanlink.vendaro.desktop");
  auto program = start_program();
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  EXPECT_TRUE(eventually([&] {
    return toast() == "\"Failed to read the autostart entry: Is a directory (os error 21)\"";
  })) << program.output();
  EXPECT_TRUE(eventually([&] { return sender_ids() == "\"tx-a\""; }));
  auto saved = read_text(settings());
  EXPECT_NE(saved.find("\"label\": \"Kitchen\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"self\""), std::string::npos) << saved;
}

TEST_F(PageWindow, ThemeInTheEngineAndScreenshotsAtBothSizes) {
  std::filesystem::create_directories(settings());
  auto program = start_program();
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  ASSERT_TRUE(eventually([&] { return toast() != "null"; }));
  EXPECT_EQ(eval("const s = getComputedStyle(document.querySelector('.app-bar'));"
                 "return [s.backgroundColor, s.paddingTop, s.columnGap].join('|')"),
            "\"rgb(17, 17, 19)|10px|10px\"");
  EXPECT_EQ(
      eval("const s = getComputedStyle(document.querySelector('.toast'));"
           "return [s.position, s.zIndex, s.borderTopLeftRadius, s.borderTopColor].join('|')"),
      "\"fixed|1100|10px|rgba(248, 113, 113, 0.4)\"");
  EXPECT_EQ(eval("return getComputedStyle(document.body).backgroundColor"), "\"rgb(11, 11, 12)\"");
  EXPECT_EQ(eval("return getComputedStyle(document.documentElement).colorScheme"), "\"dark\"");
  EXPECT_TRUE(eventually([&] {
    return eval(
               "await document.fonts.ready; return [...document.fonts].some(f => "
               "f.family.includes('Inter Tight') && f.status === 'loaded')") == "true";
  }));
  keep_screenshot("window-960x640.png", 960, 640);
  EXPECT_EQ(eval("return getComputedStyle(document.querySelector('.tagline')).display"),
            "\"block\"");

  resize(420, 420);
  EXPECT_EQ(eval("return getComputedStyle(document.querySelector('.tagline')).display"),
            "\"none\"");
  keep_screenshot("window-420x420.png", 420, 420);
}

}  // namespace
}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
