// The page in the real program's window (WebKitGTK under Xvfb): what depends on the engine and
// on the real back end behind the bridge.
#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

class PageWindow : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    if (!std::filesystem::exists(program_path()))
      GTEST_SKIP() << "no program at " << program_path();
    std::filesystem::create_directories(settings().parent_path());
  }
  std::filesystem::path settings() const {
    return config_home_ / "dev.lanlink.vendaro" / "settings.json";
  }
  void store(const std::string& text) { std::ofstream(settings()) << text; }
  // The ids of the senders the back end holds, joined by commas.
  std::string sender_ids() {
    return eval(
        "const info = await window.__VENDARO_BRIDGE__.invoke('get_stream_info');"
        "return info.senders.map(s => s.id).join()");
  }
  std::string toast() {
    return eval("return document.querySelector('.toast-message')?.textContent ?? null");
  }
  // Keeps a screenshot of the window for people to look at.
  void keep_screenshot(const std::string& name, int width, int height) {
    auto dir = std::filesystem::path(VENDARO_SOURCE_DIR) / "build" / "test-artefacts" / "page";
    if (const char* chosen = std::getenv("VENDARO_SCREENSHOT_DIR")) dir = chosen;
    std::filesystem::create_directories(dir);
    auto path = dir_.path() / name;
    auto window = find_window(xvfb_->display(), "Vendaro");
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] {
      auto w = find_window(xvfb_->display(), "Vendaro");
      return w && w->width == width && w->height == height;
    }));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(screenshot(xvfb_->display(), path));
    std::string crop = "convert " + path.string() + " -crop " + std::to_string(width) + "x" +
                       std::to_string(height) + "+" + std::to_string(window->x) + "+" +
                       std::to_string(window->y) + " +repage " + (dir / name).string();
    EXPECT_EQ(std::system(crop.c_str()), 0) << crop;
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

  std::string resize =
      "DISPLAY=" + xvfb_->display() + " xdotool search --name '^Vendaro$' windowsize %@ 420 420";
  ASSERT_EQ(std::system(resize.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return eval("return innerWidth") == "420"; }));
  EXPECT_EQ(eval("return getComputedStyle(document.querySelector('.tagline')).display"),
            "\"none\"");
  keep_screenshot("window-420x420.png", 420, 420);
}

}  // namespace
}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
