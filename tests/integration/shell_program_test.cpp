// The real program in a desktop: its window shows the page, the page reaches the program's own
// dispatcher, a second start hands over, and "Quit" in the tray menu ends it with code 0.
#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>

#include "helpers/shell_fixture.h"
#include "helpers/sni_watcher.h"
#include "helpers/x11_probe.h"

namespace vendaro::testing {
namespace {

using namespace std::chrono_literals;

class Program : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    if (!std::filesystem::exists(program_path()))
      GTEST_SKIP() << "no program at " << program_path();
  }
};

TEST_F(Program, ShowsThePageHandsOverAndQuitsFromTheTray) {
  start_bus();
  auto watcher = SniWatcher::start(bus_->address());
  ASSERT_TRUE(watcher);
  auto program = start_program();
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  // The page handed the (absent) stored streams to the program and saved what came back.
  auto settings = config_home_ / "dev.lanlink.vendaro" / "settings.json";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(settings); })) << program.output();
  EXPECT_EQ(eval("return document.querySelector('.app-bar h1')?.textContent"), "\"Vendaro\"");
  EXPECT_EQ(eval("return document.querySelector('.toast-message')?.textContent ?? null"), "null");
  auto window = find_window(xvfb_->display(), "Vendaro");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 960);
  EXPECT_EQ(window->height, 640);
  EXPECT_EQ(eval("return (await window.__VENDARO_BRIDGE__.invoke('get_platform_info')).platform"),
            "\"linux\"");

  hook("close");
  ASSERT_TRUE(eventually([&] { return hook("visible") == "false"; }));
  auto second = start_program({"--minimized"});
  auto code = second.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << second.output();
  EXPECT_TRUE(eventually([&] { return hook("visible") == "true"; }));

  ASSERT_TRUE(eventually([&] { return watcher->menu().size() == 2; })) << program.output();
  auto menu = watcher->menu();
  ASSERT_EQ(menu[1].label, "Quit");
  ASSERT_TRUE(watcher->click(menu[1].id));
  code = program.wait(20s);
  ASSERT_TRUE(code) << "Quit did not end the program";
  EXPECT_EQ(*code, 0) << program.output();
}

TEST_F(Program, MinimizedStartsHiddenAndSigtermEndsCleanly) {
  auto program = start_program({"--minimized"});
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  EXPECT_EQ(hook("visible"), "false");
  auto window = find_window(xvfb_->display(), "Vendaro");
  EXPECT_FALSE(window && window->viewable);
  program.signal(SIGTERM);
  auto code = program.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << program.output();
}

// A start that cannot open a display ends at once with its error, and leaves no running part
// behind to hold it.
TEST_F(Program, WithoutADisplayFailsAtOnce) {
  auto env = host_env();
  env.erase("VENDARO_SHELL_HOST");
  env["DISPLAY"] = "";
  auto program = spawn(in_own_netns({program_path().string()}), env,
                       dir_.path() / "no-display.out");
  auto code = program.wait(20s);
  ASSERT_TRUE(code) << "still running without a display";
  EXPECT_EQ(*code, 1) << program.output();
  EXPECT_NE(program.output().find("error while running the application: cannot open display"),
            std::string::npos)
      << program.output();
}

}  // namespace
}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
