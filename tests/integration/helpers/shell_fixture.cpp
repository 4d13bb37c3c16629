#include "helpers/shell_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "helpers/x11_probe.h"
#include "shell/test_hook.h"

namespace vendaro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void ShellTest::SetUp() {
  for (const char* tool : {"Xvfb", "unshare", "ip"}) {
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_FALSE(dir_.path().empty());
  xvfb_ = std::make_unique<Xvfb>(dir_.path());
  ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
  for (const char* sub : {"run", "home", "config", "data", "cache"}) {
    fs::create_directories(dir_.path() / sub);
    ::chmod((dir_.path() / sub).c_str(), 0700);
  }
  hook_path_ = dir_.path() / "hook.sock";
  config_home_ = dir_.path() / "config";
}

void ShellTest::TearDown() {
  bus_.reset();
  xvfb_.reset();
}

void ShellTest::start_bus() {
  if (!have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  bus_ = std::make_unique<SessionBus>(dir_.path());
  ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
}

std::map<std::string, std::string> ShellTest::host_env() const {
  std::map<std::string, std::string> env{
      {"DISPLAY", xvfb_->display()},
      {"HOME", (dir_.path() / "home").string()},
      {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
      {"XDG_CONFIG_HOME", config_home_.string()},
      {"XDG_DATA_HOME", (dir_.path() / "data").string()},
      {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
      {"VENDARO_SHELL_HOST", "1"},
      {"VENDARO_SHELL_HOST_LOG", (dir_.path() / "host.log").string()},
      {"VENDARO_SHELL_TEST_SOCKET", hook_path_.string()},
      {"VENDARO_LOG", "info"},
      {"VENDARO_LOG_STYLE", "never"},
  };
  if (bus_) env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  return env;
}

Child ShellTest::start_host(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& extra_env) {
  auto env = host_env();
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  env["VENDARO_SHELL_HOST_ARGS"] = joined;
  for (const auto& [k, v] : extra_env) env[k] = v;
  auto self = fs::read_symlink("/proc/self/exe");
  auto output = dir_.path() / ("host-" + std::to_string(++starts_) + ".out");
  return spawn(in_own_netns({self.string(), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=ShellHost.DISABLED_Run"}),
               env, output);
}

fs::path ShellTest::program_path() {
  if (const char* p = std::getenv("VENDARO_PROGRAM"); p && *p) return p;
  // The program is built next to the tests' folder.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vendaro";
}

Child ShellTest::start_program(const std::vector<std::string>& args) {
  auto env = host_env();
  env.erase("VENDARO_SHELL_HOST");
  std::vector<std::string> argv{program_path().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(in_own_netns(argv), env,
               dir_.path() / ("program-" + std::to_string(++starts_) + ".out"));
}

std::string ShellTest::hook(const std::string& line, int timeout_ms) const {
  return shell::test_hook_call(hook_path_, line, timeout_ms);
}

std::string ShellTest::eval(const std::string& body) const {
  auto reply = hook("eval " + body, 20000);
  if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
  return reply;
}

bool ShellTest::wait_page_loaded(Child& host) {
  return eventually([&] { return !host.running() || hook("loaded", 2000) == "true"; }, 30s) &&
         host.running();
}

int ShellTest::count_in_log(const std::string& line) const {
  auto lines = host_log();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

void PageWindowTest::SetUp() {
  ShellTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  if (!have_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  if (!fs::exists(program_path())) GTEST_SKIP() << "no program at " << program_path();
  fs::create_directories(settings().parent_path());
}

fs::path PageWindowTest::settings() const {
  return config_home_ / "dev.lanlink.vendaro" / "settings.json";
}

void PageWindowTest::store(const std::string& text) const { std::ofstream(settings()) << text; }

int PageWindowTest::xdotool(const std::string& args) const {
  std::string command = "DISPLAY=" + xvfb_->display() + " xdotool " + args;
  return std::system(command.c_str());
}

Child PageWindowTest::start_host_on_scene(const std::string& scene) {
  fs::path source = VENDARO_SOURCE_DIR;
  if (!have_program("node")) {
    ADD_FAILURE() << "node is not installed";
    return {};
  }
  if (!fs::exists(source / "ui" / "node_modules" / "esbuild")) {
    ADD_FAILURE() << "the page's packages are not installed (npm ci in ui/)";
    return {};
  }
  auto socket = dir_.path() / "fake.sock";
  relay_.reset();
  fs::remove(socket);
  relay_ = spawn(in_own_netns({"node", (source / "tests" / "e2e" / "fake_relay.mjs").string(),
                               socket.string(), scene}),
                 {{"HOME", (dir_.path() / "home").string()}}, dir_.path() / "relay.out");
  EXPECT_TRUE(eventually([&] { return fs::exists(socket) || !relay_->running(); }, 60s) &&
              relay_->running())
      << relay_->output();
  return start_host({}, {{"VENDARO_SHELL_HOST_RELAY", socket.string()}});
}

void PageWindowTest::resize(int width, int height) {
  ASSERT_EQ(xdotool("search --name '^Vendaro$' windowsize %@ " + std::to_string(width) + " " +
                    std::to_string(height)),
            0);
  EXPECT_TRUE(eventually([&] { return eval("return innerWidth") == std::to_string(width); }));
}

std::pair<int, int> PageWindowTest::on_screen(const std::string& xy) const {
  auto window = find_window(xvfb_->display(), "Vendaro");
  int x = 0, y = 0;
  EXPECT_TRUE(window);
  EXPECT_EQ(std::sscanf(xy.c_str(), "[%d,%d]", &x, &y), 2) << xy;
  return {x + (window ? window->x : 0), y + (window ? window->y : 0)};
}

void PageWindowTest::keep_screenshot(const std::string& name, int width, int height) {
  auto dir = fs::path(VENDARO_SOURCE_DIR) / "build" / "test-artefacts" / "page";
  if (const char* chosen = std::getenv("VENDARO_SCREENSHOT_DIR")) dir = chosen;
  fs::create_directories(dir);
  auto path = dir_.path() / name;
  EXPECT_TRUE(eventually([&] {
    auto w = find_window(xvfb_->display(), "Vendaro");
    return w && w->width == width && w->height == height;
  }));
  auto window = find_window(xvfb_->display(), "Vendaro");
  ASSERT_TRUE(window);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(screenshot(xvfb_->display(), path));
  std::string crop = "convert " + path.string() + " -crop " + std::to_string(width) + "x" +
                     std::to_string(height) + "+" + std::to_string(window->x) + "+" +
                     std::to_string(window->y) + " +repage " + (dir / name).string();
  EXPECT_EQ(std::system(crop.c_str()), 0) << crop;
}

}  // namespace vendaro::testing
