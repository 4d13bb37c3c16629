#include "helpers/machine_rig.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/test_hook.h"

namespace vendaro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* APP_FOLDER = "dev.lanlink.vendaro";

// What every script of `Machine::eval` sees besides the page: a canvas node by its kind and
// title, the text of a node's status badge, a button by its text, and a read of the back end
// through the page's own bridge (reads only: everything the test changes goes through the X
// pointer and keyboard).
constexpr const char* PAGE_HELPERS =
    "const node = (kind, title) => [...document.querySelectorAll('.canvas-node.kind-' + kind)]"
    ".find((n) => n.querySelector('.canvas-node-label')?.textContent === title) ?? null;"
    "const badge = (n) => n?.querySelector('.status-badge')?.textContent ?? null;"
    "const button = (root, text) => [...(root ?? document).querySelectorAll('button')]"
    ".find((b) => b.textContent.trim() === text) ?? null;"
    "const read = (command) => window.__VENDARO_BRIDGE__.invoke(command, {});";

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "[x,y]" as the page answers a point.
std::optional<ScreenPoint> parse_point(const std::string& answer) {
  try {
    auto j = nlohmann::json::parse(answer);
    if (!j.is_array() || j.size() != 2) return std::nullopt;
    return ScreenPoint{j[0].get<int>(), j[1].get<int>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string read_proc(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The parent of a process from /proc/<pid>/stat (after the command name in parentheses).
int parent_of(int pid) {
  auto stat = read_proc(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

ProcessMemory memory_of(int pid) {
  ProcessMemory m;
  m.pid = pid;
  std::istringstream status(read_proc(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Name:", 0) == 0) {
      std::istringstream(line.substr(5)) >> m.name;
    } else if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream(line.substr(6)) >> m.rss_kib;
    } else if (line.rfind("RssAnon:", 0) == 0) {
      std::istringstream(line.substr(8)) >> m.anon_kib;
    } else if (line.rfind("RssFile:", 0) == 0) {
      std::istringstream(line.substr(8)) >> m.file_kib;
    } else if (line.rfind("RssShmem:", 0) == 0) {
      std::istringstream(line.substr(9)) >> m.shmem_kib;
    }
  }
  std::istringstream rollup(read_proc(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
  while (std::getline(rollup, line)) {
    long kib = 0;
    if (line.rfind("Pss:", 0) == 0) {
      std::istringstream(line.substr(4)) >> m.pss_kib;
    } else if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      std::istringstream(line.substr(14)) >> kib;
      m.private_kib += kib;
    }
  }
  return m;
}

}  // namespace

fs::path program_under_test() {
  if (const char* p = std::getenv("VENDARO_PROGRAM"); p && *p) return p;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vendaro";
}

std::string json_text(const std::string& answer) {
  try {
    auto j = nlohmann::json::parse(answer);
    return j.is_string() ? j.get<std::string>() : j.dump();
  } catch (const std::exception&) {
    return answer;
  }
}

// ---- Machine ----

Machine::Machine(std::string name, std::string ns, std::string address, fs::path dir,
                 std::vector<std::string> sound_env)
    : name_(std::move(name)),
      ns_(std::move(ns)),
      address_(std::move(address)),
      dir_(std::move(dir)),
      sound_env_(std::move(sound_env)) {}

Machine::~Machine() {
  process_.reset();
  bus_.reset();
  xvfb_.reset();
}

bool Machine::boot_desktop() {
  for (const char* sub : {"run", "home", "config", "data", "cache"}) {
    fs::create_directories(dir_ / sub);
    ::chmod((dir_ / sub).c_str(), 0700);
  }
  xvfb_ = std::make_unique<Xvfb>(dir_);
  if (xvfb_->display().empty()) return false;
  bus_ = std::make_unique<SessionBus>(dir_);
  return !bus_->address().empty();
}

const std::string& Machine::display() const {
  return xvfb_->display();
}

fs::path Machine::config_dir() const {
  return dir_ / "config" / APP_FOLDER;
}

std::string Machine::log_text() const {
  return read_text(log_path());
}

tl::expected<void, std::string> Machine::start() {
  if (running()) return tl::unexpected(name_ + " is running already");
  std::map<std::string, std::string> env;
  for (const auto& entry : sound_env_) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["DISPLAY"] = xvfb_->display();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
  env["HOME"] = (dir_ / "home").string();
  env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
  env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
  env["XDG_DATA_HOME"] = (dir_ / "data").string();
  env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
  env["XDG_SESSION_TYPE"] = "x11";
  env["COMPUTERNAME"] = name_;
  env["NO_AT_BRIDGE"] = "1";
  env["VENDARO_SHELL_TEST_SOCKET"] = (dir_ / "hook.sock").string();
  // The shell's debug lines name every bridge request the page sends.
  env["VENDARO_LOG"] = "info,vendaro_lib::shell=debug";
  env["VENDARO_LOG_STYLE"] = "never";
  {
    std::ofstream mark(log_path(), std::ios::app);
    mark << "==== start " << ++starts_ << " of " << name_ << "\n";
  }
  started_at_ = Clock::now();
  started_wall_ = std::chrono::system_clock::now();
  auto spawned =
      vendaro::test::NetnsProcess::spawn(ns_, {program_under_test().string()}, env, log_path());
  if (!spawned) return tl::unexpected(spawned.error());
  process_ = std::move(*spawned);
  return {};
}

std::optional<int> Machine::quit(std::chrono::milliseconds limit) {
  if (!process_) return std::nullopt;
  ::kill(process_->pid(), SIGTERM);
  return process_->wait_exit(limit);
}

void Machine::crash() {
  if (!process_) return;
  ::kill(process_->pid(), SIGKILL);
  process_->wait_exit(10s);
}

bool Machine::running() const {
  return process_ && !process_->wait_exit(0ms);
}

std::string Machine::hook(const std::string& line, int timeout_ms) const {
  return shell::test_hook_call(dir_ / "hook.sock", line, timeout_ms);
}

std::string Machine::eval(const std::string& body) const {
  auto reply = hook(std::string("eval ") + PAGE_HELPERS + body, 20000);
  if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
  return reply;
}

std::optional<WindowInfo> Machine::window() const {
  return find_window(xvfb_->display(), "Vendaro");
}

std::optional<ScreenPoint> Machine::locate(const std::string& element) const {
  auto win = window();
  if (!win || !win->viewable) return std::nullopt;
  auto at = parse_point(
      eval("const el = (" + element +
           ");"
           "if (!el) return null;"
           "if (el.closest('.modal-dialog')) el.scrollIntoView({block: 'center'});"
           "const r = el.getBoundingClientRect();"
           "if (r.width <= 0 || r.height <= 0) return null;"
           "const x = r.left + r.width / 2, y = r.top + r.height / 2;"
           "if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return null;"
           "const top = document.elementFromPoint(x, y);"
           "if (!top || !(top === el || el.contains(top) || top.contains(el))) return null;"
           "return [Math.round(x), Math.round(y)]"));
  if (!at) return std::nullopt;
  return ScreenPoint{win->x + at->x, win->y + at->y};
}

int Machine::xdotool(const std::string& args) const {
  std::string command = "DISPLAY=" + xvfb_->display() + " xdotool " + args + " 2>/dev/null";
  return std::system(command.c_str());
}

bool Machine::click(const std::string& element) const {
  std::optional<ScreenPoint> at;
  // A node or dialog may still be moving into place (the first fit, a dialog's opening).
  if (!eventually([&] { return (at = locate(element)).has_value(); }, 10s)) return false;
  // The pointer travels there in two moves, as a hand would: right after a drag the engine
  // let a single jump and the click after it go unseen.
  if (xdotool("mousemove " + std::to_string(at->x - 12) + " " + std::to_string(at->y + 6)) != 0)
    return false;
  std::this_thread::sleep_for(100ms);
  if (xdotool("mousemove " + std::to_string(at->x) + " " + std::to_string(at->y)) != 0)
    return false;
  std::this_thread::sleep_for(120ms);
  return xdotool("click 1") == 0;
}

bool Machine::click_until(const std::string& element, const std::string& taken) const {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (!click(element)) return false;
    if (eventually([&] { return eval("return (" + taken + ")") == "true"; }, 3s)) return true;
    std::string under;
    if (FILE* p = ::popen(("DISPLAY=" + display() + " xdotool getmouselocation").c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p) != nullptr) under += buf;
      ::pclose(p);
    }
    std::printf("[ %s ] click %d on %s not taken (pointer: %s)\n", name_.c_str(), attempt,
                element.c_str(), under.c_str());
  }
  return false;
}

bool Machine::drag(const std::string& from, const std::string& to) const {
  std::optional<ScreenPoint> start, end;
  if (!eventually([&] { return (start = locate(from)).has_value(); }, 10s)) return false;
  if (!eventually([&] { return (end = locate(to)).has_value(); }, 10s)) return false;
  return drag_points(*start, *end);
}

bool Machine::drag_by(const std::string& from, int dx, int dy) const {
  std::optional<ScreenPoint> start;
  if (!eventually([&] { return (start = locate(from)).has_value(); }, 10s)) return false;
  return drag_points(*start, {start->x + dx, start->y + dy});
}

bool Machine::drag_points(ScreenPoint from, ScreenPoint to) const {
  auto move = [&](int x, int y) {
    bool ok = xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y)) == 0;
    // Pauses keep the engine from merging the moves, so the drag threshold is crossed first.
    std::this_thread::sleep_for(60ms);
    return ok;
  };
  if (!move(from.x, from.y) || xdotool("mousedown 1") != 0) return false;
  std::this_thread::sleep_for(100ms);
  move(from.x + 4, from.y);
  constexpr int STEPS = 12;
  for (int i = 1; i <= STEPS; ++i) {
    move(from.x + 4 + (to.x - from.x - 4) * i / STEPS, from.y + (to.y - from.y) * i / STEPS);
  }
  std::this_thread::sleep_for(150ms);
  return xdotool("mouseup 1") == 0;
}

bool Machine::screenshot(const fs::path& path) const {
  return vendaro::testing::screenshot(xvfb_->display(), path).has_value();
}

std::vector<ProcessMemory> Machine::memory() const {
  std::vector<ProcessMemory> out;
  if (!running()) return out;
  std::map<int, std::vector<int>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    children[parent_of(pid)].push_back(pid);
  }
  std::vector<int> todo{process_->pid()};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    auto m = memory_of(pid);
    if (!m.name.empty()) out.push_back(m);
    for (int child : children[pid]) todo.push_back(child);
  }
  return out;
}

// ---- MachineRig ----

std::optional<std::string> MachineRig::unavailable() {
  if (auto why = vendaro::test::netns_unavailable()) return why;
  if (auto why = vendaro::test::PulseServer::unavailable()) return why;
  for (const char* tool : {"Xvfb", "dbus-daemon", "xdotool", "xclip", "import", "convert"}) {
    if (!have_program(tool)) return std::string(tool) + " is not installed";
  }
  if (!fs::exists(program_under_test())) return "no program at " + program_under_test().string();
  return std::nullopt;
}

tl::expected<std::unique_ptr<MachineRig>, std::string> MachineRig::create() {
  std::unique_ptr<MachineRig> rig(new MachineRig());
  if (rig->dir_.path().empty()) return tl::unexpected(std::string("no temporary folder"));
  auto network = vendaro::test::NetnsPair::create("two");
  if (!network) return tl::unexpected(network.error());
  rig->network_ = std::move(*network);
  auto sound = vendaro::test::PulseServer::start({{"a", "SinkA"}, {"b", "SinkB"}});
  if (!sound) return tl::unexpected(sound.error());
  rig->sound_ = std::move(*sound);

  const auto env = rig->sound_->client_env();
  rig->a_ =
      std::make_unique<Machine>("host-a", rig->network_->a(), vendaro::test::NetnsPair::ADDRESS_A,
                                rig->dir_.path() / "a", env);
  rig->b_ =
      std::make_unique<Machine>("host-b", rig->network_->b(), vendaro::test::NetnsPair::ADDRESS_B,
                                rig->dir_.path() / "b", env);
  if (!rig->a_->boot_desktop() || !rig->b_->boot_desktop())
    return tl::unexpected(std::string("a display or a session bus did not come up"));

  std::error_code ec;
  fs::remove_all(artefact_dir(), ec);
  fs::create_directories(artefact_dir(), ec);
  return rig;
}

MachineRig::~MachineRig() {
  // The programs go before the desktops and the sound server they use.
  a_.reset();
  b_.reset();
  sound_.reset();
  network_.reset();
}

fs::path MachineRig::artefact_dir() {
  if (const char* chosen = std::getenv("VENDARO_SCREENSHOT_DIR"); chosen && *chosen)
    return fs::path(chosen) / "two-machines";
  return fs::path(VENDARO_SOURCE_DIR) / "build" / "test-artefacts" / "two-machines";
}

void MachineRig::keep_screenshots(const std::string& step) {
  char number[16];
  std::snprintf(number, sizeof number, "%02d", ++shots_);
  for (Machine* m : {a_.get(), b_.get()}) {
    const auto name = std::string(number) + "-" + step + (m == a_.get() ? "-a.png" : "-b.png");
    // The capture leaves its own log beside the picture: it is taken here, then moved.
    auto taken = dir_.path() / name;
    std::error_code ec;
    if (m->screenshot(taken)) fs::copy_file(taken, artefact_dir() / name, ec);
  }
}

bool MachineRig::keep_window_shot(Machine& machine, const std::string& name) {
  auto win = machine.window();
  if (!win) return false;
  auto full = dir_.path() / "full.png";
  if (!machine.screenshot(full)) return false;
  std::string crop = "convert " + shell_quote(full.string()) + " -crop " +
                     std::to_string(win->width) + "x" + std::to_string(win->height) + "+" +
                     std::to_string(win->x) + "+" + std::to_string(win->y) + " +repage " +
                     shell_quote((artefact_dir() / name).string());
  return std::system(crop.c_str()) == 0;
}

}  // namespace vendaro::testing
