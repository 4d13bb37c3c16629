// Hiding on close, the hand-over of a second start, --minimized, the tray menu over D-Bus and
// orderly exits on signals.
#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "helpers/shell_fixture.h"
#include "helpers/sni_watcher.h"
#include "helpers/x11_probe.h"

namespace vendaro::testing {
namespace {

using namespace std::chrono_literals;

class ShellLifecycle : public ShellTest {
 protected:
  bool window_viewable() {
    auto w = find_window(xvfb_->display(), "Vendaro");
    return w && w->viewable;
  }
  // Every exit path runs the exit events once each; "Quit" runs its clean-up once before.
  void expect_clean_exit(int quits) {
    EXPECT_EQ(count_in_log("quit"), quits);
    EXPECT_EQ(count_in_log("event exit-requested"), 1);
    EXPECT_EQ(count_in_log("event exit"), 1);
    EXPECT_EQ(count_in_log("exit 0"), 1);
  }
};

TEST_F(ShellLifecycle, ClosingHidesTheWindowAndTheProcessLivesOn) {
  auto host = start_host();
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  ASSERT_TRUE(eventually([&] { return window_viewable(); }));
  EXPECT_EQ(hook("close"), "ok");
  EXPECT_TRUE(eventually([&] { return hook("visible") == "false"; }));
  EXPECT_TRUE(eventually([&] { return !window_viewable(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(host.running());
  // The page keeps working while hidden.
  EXPECT_EQ(eval("return (await window.__VENDARO_BRIDGE__.invoke('get_platform_info')).platform"),
            "\"linux\"");
}

TEST_F(ShellLifecycle, ASecondStartHandsOverExitsZeroAndShowsTheWindow) {
  auto host = start_host();
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--minimized"}}) {
    SCOPED_TRACE(args.empty() ? "no arguments" : "--minimized");
    hook("close");
    ASSERT_TRUE(eventually([&] { return hook("visible") == "false"; }));
    auto second = start_host(args);
    auto code = second.wait(20s);
    ASSERT_TRUE(code) << "the second start did not end";
    EXPECT_EQ(*code, 0) << second.output();
    EXPECT_TRUE(eventually([&] { return hook("visible") == "true"; }));
    EXPECT_TRUE(eventually([&] { return window_viewable(); }));
    EXPECT_TRUE(host.running());
  }
  EXPECT_EQ(count_in_log("handed over"), 2);
  EXPECT_EQ(count_in_log("setup"), 1) << "a second start must not reach the setup step";
}

TEST_F(ShellLifecycle, MinimizedStartsHiddenWithThePageLoaded) {
  auto host = start_host({"--minimized"});
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  EXPECT_EQ(hook("visible"), "false");
  EXPECT_FALSE(window_viewable());
  // The hidden page still runs its start-up: this host has no stream commands, so the
  // hand-over's failure text shows.
  EXPECT_TRUE(eventually([&] {
    return eval("return document.querySelector('.toast-message')?.textContent") ==
           "\"Command sync_stream_configs not found\"";
  })) << eval("return document.body.innerHTML")
      << "\n"
      << host.output();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(window_viewable());
}

TEST_F(ShellLifecycle, SignalsRequestAnOrderlyExit) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove(dir_.path() / "host.log");
    auto host = start_host();
    ASSERT_TRUE(wait_page_loaded(host)) << host.output();
    host.signal(sig);
    auto code = host.wait(20s);
    ASSERT_TRUE(code) << "no exit after the signal";
    EXPECT_EQ(*code, 0) << host.output();
    expect_clean_exit(0);
  }
}

TEST_F(ShellLifecycle, QuitThroughTheTestHookStopsOnceAndExitsZero) {
  auto host = start_host();
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  EXPECT_EQ(hook("menu quit"), "ok");
  auto code = host.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << host.output();
  expect_clean_exit(1);
}

TEST_F(ShellLifecycle, WithoutASessionBusThereIsNoIconAndTheShellRuns) {
  auto host = start_host();
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  EXPECT_EQ(hook("tray"), "none");
  EXPECT_NE(host.output().find("No session bus"), std::string::npos);
}

TEST_F(ShellLifecycle, WithABusButNoHostTheShellRuns) {
  start_bus();
  auto host = start_host();
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  EXPECT_EQ(hook("tray"), "active");
  // The window is mapped once the page has started, a moment after it loaded.
  EXPECT_TRUE(eventually([&] { return hook("visible") == "true"; }));
}

TEST_F(ShellLifecycle, TrayMenuOverDbusShowsTheWindowAndQuits) {
  start_bus();
  auto watcher = SniWatcher::start(bus_->address());
  ASSERT_TRUE(watcher);
  auto host = start_host();
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  ASSERT_TRUE(eventually([&] { return watcher->item().has_value(); })) << host.output();

  std::vector<MenuEntry> menu;
  ASSERT_TRUE(eventually([&] {
    menu = watcher->menu();
    return menu.size() == 2;
  })) << menu.size();
  EXPECT_EQ(menu[0].label, "Show Vendaro");
  EXPECT_EQ(menu[1].label, "Quit");
  EXPECT_TRUE(menu[0].enabled && menu[1].enabled);
  EXPECT_FALSE(watcher->click(99)) << "an id the menu never listed is refused";

  hook("close");
  ASSERT_TRUE(eventually([&] { return hook("visible") == "false"; }));
  ASSERT_TRUE(watcher->click(menu[0].id));
  EXPECT_TRUE(eventually([&] { return hook("visible") == "true"; }));

  EXPECT_EQ(watcher->item_property("ToolTip"), "('', [], 'Vendaro', '')");
  EXPECT_EQ(watcher->item_property("ItemIsMenu"), "false");
  EXPECT_EQ(watcher->item_property("IconPixmap").substr(0, 9), "[(32, 32,") << "one icon image";

  // A left click shows the hidden window; a middle click does nothing.
  hook("close");
  ASSERT_TRUE(eventually([&] { return hook("visible") == "false"; }));
  ASSERT_TRUE(watcher->secondary_activate());
  ASSERT_TRUE(watcher->menu().size() == 2) << "a round trip after the middle click";
  EXPECT_EQ(hook("visible"), "false");
  ASSERT_TRUE(watcher->activate());
  EXPECT_TRUE(eventually([&] { return hook("visible") == "true"; }));

  ASSERT_TRUE(watcher->click(menu[1].id));
  auto code = host.wait(20s);
  ASSERT_TRUE(code) << "Quit did not end the process";
  EXPECT_EQ(*code, 0) << host.output();
  expect_clean_exit(1);
}

}  // namespace
}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
