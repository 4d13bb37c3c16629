// The window, the embedded page and the command bridge under a real X server and WebKitGTK.
#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "helpers/shell_fixture.h"
#include "helpers/x11_probe.h"

namespace vendaro::testing {
namespace {

using namespace std::chrono_literals;

class ShellWindow : public ShellTest {
 protected:
  // Waits until the page has run its start-up through the bridge: this host answers the
  // settings but has no stream commands, so the hand-over of the streams fails and the page
  // shows that answer's text.
  bool page_ready(Child& host) {
    return wait_page_loaded(host) && eventually([&] { return toast() == SYNC_MISSING; });
  }
  std::string toast() {
    return eval("return document.querySelector('.toast-message')?.textContent ?? ''");
  }
  static constexpr const char* SYNC_MISSING = "\"Command sync_stream_configs not found\"";
};

TEST_F(ShellWindow, OpensAt960x640WithThePageRenderedAndTheBridgeAnswering) {
  auto host = start_host();
  ASSERT_TRUE(page_ready(host)) << host.output();

  auto window = find_window(xvfb_->display(), "Vendaro");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->viewable);
  EXPECT_EQ(window->width, 960);
  EXPECT_EQ(window->height, 640);
  EXPECT_EQ(window->min_width, 420);
  EXPECT_EQ(window->min_height, 420);

  EXPECT_EQ(eval("return document.title"), "\"Vendaro\"");
  EXPECT_EQ(eval("return document.querySelector('.app-bar h1').textContent"), "\"Vendaro\"");
  // The fonts came from the embedded WOFF2 files.
  EXPECT_TRUE(eventually([&] {
    return eval(
               "await document.fonts.ready; return [...document.fonts].some(f => f.family"
               ".includes('Inter') && f.status === 'loaded')") == "true";
  }));

  // The first frames reach the screen a little after the page is ready.
  auto shot_path = dir_.path() / "window.png";
  int x0 = window->x, y0 = window->y;
  std::optional<Image> shot;
  auto toast_drawn = [&] {
    for (int y = 560; y < 630; ++y) {
      for (int x = 200; x < 760; ++x)
        if (near_colour(shot->pixel(x0 + x, y0 + y), 0xf87171, 40)) return true;
    }
    return false;
  };
  auto painted = [&] {
    shot = screenshot(xvfb_->display(), shot_path);
    return shot && near_colour(shot->pixel(x0 + 21, y0 + 22), 0x7c5cff, 24) && toast_drawn();
  };
  EXPECT_TRUE(eventually(painted, 20s)) << "the brand mark or the toast never appeared";
  ASSERT_TRUE(shot) << "import failed";
  if (const char* keep = std::getenv("VENDARO_SCREENSHOT_DIR"))
    std::filesystem::copy_file(shot_path, std::filesystem::path(keep) / "shell-window.png",
                               std::filesystem::copy_options::overwrite_existing);
  // Page background, the elevated app bar, and the toast's red alert icon at the bottom.
  EXPECT_TRUE(near_colour(shot->pixel(x0 + 900, y0 + 600), 0x0b0b0c, 3))
      << std::hex << shot->pixel(x0 + 900, y0 + 600);
  EXPECT_TRUE(near_colour(shot->pixel(x0 + 700, y0 + 8), 0x111113, 3))
      << std::hex << shot->pixel(x0 + 700, y0 + 8);
  // Outside the window the screen stays black.
  EXPECT_EQ(shot->pixel(1270, 790), 0x000000u);
}

TEST_F(ShellWindow, PolicyBlocksInlineScriptsAndAllowsOwnFilesStylesAndDataImages) {
  auto host = start_host({}, {{"VENDARO_SHELL_HOST_ASSETS", "csp"}});
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  EXPECT_EQ(eval("return window.inlineRan === true"), "false");
  EXPECT_EQ(eval("return window.externalRan === true"), "true");
  EXPECT_EQ(eval("return getComputedStyle(document.getElementById('root')).color"),
            "\"rgb(255, 0, 0)\"");
  EXPECT_TRUE(eventually(
      [&] { return eval("return document.getElementById('dot').naturalWidth") == "1"; }));
}

TEST_F(ShellWindow, PageRequestsOutsideTheBridgeAreBlocked) {
  auto host = start_host();
  ASSERT_TRUE(page_ready(host)) << host.output();
  EXPECT_EQ(eval("try { await fetch('/index.html'); return 'fetched'; } "
                 "catch (e) { return 'blocked'; }"),
            "\"blocked\"");
}

TEST_F(ShellWindow, AMissingPathServesTheDocument) {
  auto host = start_host();
  ASSERT_TRUE(page_ready(host)) << host.output();
  eval("setTimeout(() => { location.href = '/no/such/page'; }, 0); return 1");
  EXPECT_TRUE(eventually([&] {
    return eval(
               "return location.pathname + '|' + "
               "(document.querySelector('.app-bar h1')?.textContent ?? '')") ==
           "\"/no/such/page|Vendaro\"";
  }));
}

TEST_F(ShellWindow, NavigationAndNewWindowsToOtherOriginsAreRefused) {
  auto host = start_host();
  ASSERT_TRUE(page_ready(host)) << host.output();
  EXPECT_EQ(eval("return window.open('http://127.0.0.1:8123/') === null"), "true");
  // A link elsewhere, and a file as a dropped file would open it.
  for (const char* target : {"http://127.0.0.1:8123/elsewhere", "file:///etc/hostname"}) {
    eval(std::string("setTimeout(() => { location.href = '") + target + "'; }, 0); return 1");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(eval("return location.href"), "\"vendaro://localhost/\"") << target;
  }
  EXPECT_EQ(eval("return typeof window.__VENDARO_BRIDGE__.invoke"), "\"function\"");
  EXPECT_NE(host.output().find("Blocked navigation away from the page"), std::string::npos);
}

TEST_F(ShellWindow, BridgeAnswersResultsAndErrorsAndRefusesForeignMessages) {
  auto host = start_host();
  ASSERT_TRUE(page_ready(host)) << host.output();
  auto invoke = [&](const std::string& call) {
    return eval("try { return { ok: await window.__VENDARO_BRIDGE__.invoke(" + call +
                ") }; } catch (e) { return { err: e }; }");
  };
  EXPECT_EQ(invoke("'echo', { text: 'h\\u00e9llo \"x\"' }"), R"({"ok":"héllo \"x\""})");
  EXPECT_EQ(invoke("'fail'"), R"({"err":"It failed on purpose"})");
  EXPECT_EQ(invoke("'no_such_command'"), R"({"err":"Command no_such_command not found"})");
  EXPECT_EQ(invoke("'plugin:window|close'"),
            R"({"err":"plugin:window|close not allowed on window \"main\""})");
  EXPECT_EQ(hook("visible"), "true");
  EXPECT_EQ(invoke("'plugin:autostart|is_enabled'"), R"({"ok":false})");

  // A message that did not come through the injected bridge (no token) is refused unanswered.
  int before = count_in_log("dispatch get_platform_info");
  EXPECT_EQ(eval("try { await window.webkit.messageHandlers.vendaro.postMessage("
                 "{ command: 'get_platform_info', args: '{}' }); return 'answered'; } "
                 "catch (e) { return 'refused'; }"),
            "\"refused\"");
  EXPECT_EQ(count_in_log("dispatch get_platform_info"), before);
}

TEST_F(ShellWindow, DispatcherRunsInArrivalOrderWithoutFreezingTheWindow) {
  auto host = start_host();
  ASSERT_TRUE(page_ready(host)) << host.output();
  eval(
      "window.order = []; const b = window.__VENDARO_BRIDGE__;"
      "b.invoke('block').then(() => order.push('block'));"
      "b.invoke('echo', { text: 'second' }).then(() => order.push('echo'));"
      "return 1");
  ASSERT_TRUE(eventually([&] { return count_in_log("dispatch block") == 1; }));
  // The main loop still answers while the dispatcher waits.
  EXPECT_EQ(hook("visible", 5000), "true");
  EXPECT_EQ(eval("return order.length"), "0");
  EXPECT_EQ(count_in_log("dispatch echo"), 0);
  std::ofstream(dir_.path() / "host.log.unblock").put('1');
  EXPECT_TRUE(eventually([&] { return eval("return order") == R"(["block","echo"])"; }));
}

// Processes below `root` whose command line mentions `name`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> cmdline;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto file = entry.path().filename().string();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(file);
    auto stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
    cmdline[pid] = read_text(entry.path() / "cmdline");
  }
  std::vector<pid_t> out;
  for (const auto& [pid, cmd] : cmdline) {
    if (cmd.find(name) == std::string::npos) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

TEST_F(ShellWindow, AFailedWebProcessGetsThePageBack) {
  auto host = start_host();
  ASSERT_TRUE(page_ready(host)) << host.output();
  // The first crash reloads at once; one soon after waits, so a process that dies at every
  // start is not respawned in a tight loop.
  for (const char* expected : {"reloading the page in 0 ms", "reloading the page in 500 ms"}) {
    auto web = descendants_named(host.pid(), "WebKitWebProcess");
    ASSERT_FALSE(web.empty());
    for (pid_t pid : web) ::kill(pid, SIGKILL);
    EXPECT_TRUE(
        eventually([&] { return host.output().find(expected) != std::string::npos; }))
        << host.output();
    EXPECT_TRUE(eventually([&] { return toast() == SYNC_MISSING; }, 30s));
  }
  EXPECT_TRUE(host.running());
}

// The window is mapped once its page runs, so it never stands empty while the web process
// starts; a page that does not start in time still gets its window.
TEST_F(ShellWindow, TheWindowAppearsOnceThePageRunsOrAfterAWait) {
  {
    SCOPED_TRACE("a page that starts");
    auto host = start_host({}, {{"VENDARO_LOG", "info,vendaro_lib::shell=debug"}});
    ASSERT_TRUE(eventually([&] {
      auto w = find_window(xvfb_->display(), "Vendaro");
      return !host.running() || (w && w->viewable);
    }, 30s)) << host.output();
    // The page's script had run and sent its first requests before the window was mapped: the
    // shell logs both from its one thread, in the order they happened.
    EXPECT_TRUE(eventually([&] { return host.output().find("Window shown") != std::string::npos; }))
        << host.output();
    const auto out = host.output();
    EXPECT_LT(out.find("Bridge request get_platform_info"), out.find("Window shown")) << out;
    EXPECT_EQ(out.find("has not started"), std::string::npos) << out;
    ASSERT_TRUE(page_ready(host)) << host.output();
  }
  {
    SCOPED_TRACE("a page held back");
    auto host = start_host();
    // Stopped as soon as it exists, the web process cannot ask for anything.
    std::vector<pid_t> web;
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (web.empty() && host.running() && std::chrono::steady_clock::now() < limit) {
      web = descendants_named(host.pid(), "WebKitWebProcess");
      for (pid_t pid : web) ::kill(pid, SIGSTOP);
      if (web.empty()) std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(web.empty()) << host.output();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] {
      auto w = find_window(xvfb_->display(), "Vendaro");
      return w && w->viewable;
    }, 30s)) << host.output();
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_NE(host.output().find("The page has not started after 2000 ms; showing the window"),
              std::string::npos)
        << host.output();
    for (pid_t pid : web) ::kill(pid, SIGCONT);
    EXPECT_TRUE(page_ready(host)) << host.output();
  }
}

TEST_F(ShellWindow, StartAtLoginSwitchWritesAndRemovesTheAutostartEntry) {
  auto host = start_host();
  ASSERT_TRUE(page_ready(host)) << host.output();
  auto entry = config_home_ / "autostart" / "dev.lanlink.vendaro.desktop";
  ASSERT_FALSE(std::filesystem::exists(entry));
  // The page's own switch, as the this-device dialog calls it.
  auto plugin = [&](const std::string& command) {
    return eval("await window.__VENDARO_BRIDGE__.invoke('plugin:autostart|" + command +
                "'); return await window.__VENDARO_BRIDGE__.invoke('plugin:autostart|is_enabled')");
  };
  ASSERT_EQ(plugin("enable"), "true");
  ASSERT_TRUE(std::filesystem::exists(entry));
  auto text = read_text(entry);
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos);
  EXPECT_NE(text.find("Exec="), std::string::npos);
  EXPECT_NE(text.find(" --minimized\n"), std::string::npos) << text;

  ASSERT_EQ(plugin("disable"), "false");
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
