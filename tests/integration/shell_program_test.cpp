// The real program in a desktop: its window shows the page, the page reaches the program's own
// dispatcher, a second start hands over, and "Quit" in the tray menu ends it with code 0.
#ifdef VENDARO_HAVE_GTK

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>

#include "helpers/shell_fixture.h"
#include "helpers/sni_watcher.h"
#include "helpers/x11_probe.h"
#include "input/settings/config.h"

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

// Another live process holds the single-instance lock but never takes the hand-over: this start
// says why and ends without starting anything of its own (no window, page or services).
TEST_F(Program, ASecondStartWhoseHandOverFailsEndsWithoutServices) {
  const auto instance = dir_.path() / "run" / "dev.lanlink.vendaro";
  std::filesystem::create_directories(instance);
  ::chmod(instance.c_str(), 0700);
  const int lock = ::open((instance / "instance.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto program = start_program();
  auto code = program.wait(30s);
  ::close(lock);
  ASSERT_TRUE(code) << "it went on as a second instance: " << program.output();
  EXPECT_EQ(*code, 1) << program.output();
  EXPECT_NE(program.output().find("The running instance did not answer"), std::string::npos)
      << program.output();
  EXPECT_EQ(program.output().find("[DISCOVERY]"), std::string::npos) << program.output();
  EXPECT_FALSE(std::filesystem::exists(config_home_ / "dev.lanlink.vendaro" / "settings.json"));
  EXPECT_FALSE(find_window(xvfb_->display(), "Vendaro"));
}

// The child process of `parent` whose command line has `argument`.
std::optional<pid_t> child_with_argument(pid_t parent, const std::string& argument) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    // pid (comm) state ppid ...: comm may hold spaces, so read after its closing parenthesis.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.find(argument + '\0') != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

// The hook worker is started from the program's own file. It maps the X libraries it uses and
// none of the window's, web view's or sound libraries, which only the application loads.
TEST_F(Program, TheHookWorkerLoadsNoneOfTheApplicationsLibraries) {
  input::InputSettings settings;
  settings.host_enabled = true;
  ASSERT_TRUE(input::InputSettings::save(config_home_ / "dev.lanlink.vendaro", settings));
  auto program = start_program({"--minimized"});
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  // Read once the worker is past its loading: its first library is mapped.
  std::string worker_maps;
  ASSERT_TRUE(eventually([&] {
    auto worker = child_with_argument(program.pid(), "--input-hook-worker");
    if (worker) worker_maps = read_text("/proc/" + std::to_string(*worker) + "/maps");
    return worker_maps.find("/libX11.so") != std::string::npos;
  })) << program.output();
  const std::string app_maps = read_text("/proc/" + std::to_string(program.pid()) + "/maps");
  struct Case {
    const char* library;
    bool in_worker;
  };
  for (const Case& c : {Case{"/libvendaro-app.so", false}, Case{"/libgtk-3.so", false},
                        Case{"/libwebkit2gtk-4.1.so", false}, Case{"/libpulse.so", false},
                        Case{"/libX11.so", true}}) {
    SCOPED_TRACE(c.library);
    EXPECT_NE(app_maps.find(c.library), std::string::npos);
    EXPECT_EQ(worker_maps.find(c.library) != std::string::npos, c.in_worker);
  }
  program.signal(SIGTERM);
  auto code = program.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << program.output();
}

// Without the application library beside it, the program says so and ends.
TEST_F(Program, WithoutItsLibraryFailsWithItsError) {
  const auto alone = dir_.path() / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(program_path(), alone / "vendaro");
  std::filesystem::permissions(alone / "vendaro", std::filesystem::perms::owner_all);
  auto program =
      spawn(in_own_netns({(alone / "vendaro").string()}), host_env(), dir_.path() / "alone.out");
  auto code = program.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 101) << program.output();
  EXPECT_NE(program.output().find("error while building the application: "), std::string::npos)
      << program.output();
  EXPECT_NE(program.output().find("libvendaro-app.so"), std::string::npos) << program.output();
}

// A start that cannot open a display ends at once with its error, and leaves no running part
// behind to hold it.
TEST_F(Program, WithoutADisplayFailsAtOnce) {
  auto env = host_env();
  env.erase("VENDARO_SHELL_HOST");
  env["DISPLAY"] = "";
  auto program =
      spawn(in_own_netns({program_path().string()}), env, dir_.path() / "no-display.out");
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
