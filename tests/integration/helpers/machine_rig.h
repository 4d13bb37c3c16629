#pragma once

// Two machines on one test host, each as its user would have it: a network namespace joined to
// the other's by one link, its own X display and session bus, its own configuration folder and
// the real program with its real window. One sound server with the null sinks SinkA and SinkB
// serves both. The windows are driven with the X pointer and keyboard through xdotool; where an
// element sits and what the page shows are read through the shell's test hook.

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/desktop_session.h"
#include "helpers/netns.h"
#include "helpers/pulse_server.h"
#include "helpers/x11_probe.h"
#include "support/temp_dir.h"

namespace vendaro::testing {

// The point to click on an element, in screen pixels.
struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// One process of a machine and its resident memory.
struct ProcessMemory {
  int pid = 0;
  std::string name;  // the process's command name
  long rss_kib = 0;
  long anon_kib = 0;     // of that, anonymous (heap, stacks, relocated library data)
  long file_kib = 0;     // of that, pages of mapped files (program, libraries, fonts)
  long shmem_kib = 0;    // of that, shared memory
  long private_kib = 0;  // pages mapped by this process alone
  long pss_kib = 0;      // each page divided by the number of processes that map it
};

class Machine {
 public:
  using Clock = std::chrono::steady_clock;

  Machine(std::string name, std::string ns, std::string address, std::filesystem::path dir,
          std::vector<std::string> sound_env);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Brings up the display and the session bus; false when either did not come up.
  bool boot_desktop();
  // Starts the program (its host name is `name`); any earlier run must have ended.
  tl::expected<void, std::string> start();
  // SIGTERM and the exit code; none when it did not end within the limit.
  std::optional<int> quit(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // SIGKILL, as a crash would end it; waits until it has gone.
  void crash();
  bool running() const;
  Clock::time_point started_at() const { return started_at_; }
  // The same instant on the wall clock, which the program's log lines carry.
  std::chrono::system_clock::time_point started_wall() const { return started_wall_; }

  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  const std::string& display() const;
  std::filesystem::path config_dir() const;  // the program's own folder in XDG_CONFIG_HOME
  std::filesystem::path log_path() const { return dir_ / "program.log"; }
  std::string log_text() const;

  // The test hook: one command line, and the page's answer to an async function body (its JSON
  // result, or "err ..." when it threw). The body also sees `node(kind, title)` (a canvas node by
  // its title), `badge(node)` (its status text), `button(root, text)` and `read(command)` (the
  // answer of a read command through the page's bridge).
  std::string hook(const std::string& line, int timeout_ms = 10000) const;
  std::string eval(const std::string& body) const;
  bool page_loaded() const { return hook("loaded", 2000) == "true"; }
  std::optional<WindowInfo> window() const;

  // Where to click on the element that the script expression `element` names, once it is drawn
  // and nothing covers that point; none otherwise. Elements inside a dialog are scrolled into
  // view first, as its user would scroll.
  std::optional<ScreenPoint> locate(const std::string& element) const;
  // xdotool on this display; its exit status.
  int xdotool(const std::string& args) const;
  // Moves the X pointer to the element and clicks it; false when it could not be found.
  bool click(const std::string& element) const;
  // Clicks the element until the script `taken` holds, at most three times: a click that lands
  // while a tooltip of the previous place is still up can go to that tooltip instead. Each
  // repeated click is reported on stdout.
  bool click_until(const std::string& element, const std::string& taken) const;
  // Presses on one element, moves in steps onto the other (or by an offset) and lets go there.
  bool drag(const std::string& from, const std::string& to) const;
  bool drag_by(const std::string& from, int dx, int dy) const;

  // A screenshot of the whole screen into `path` (PNG).
  bool screenshot(const std::filesystem::path& path) const;
  // The program and every process it started (web processes, the hook worker).
  std::vector<ProcessMemory> memory() const;

 private:
  std::string name_;
  std::string ns_;
  std::string address_;
  std::filesystem::path dir_;
  std::vector<std::string> sound_env_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<vendaro::test::NetnsProcess> process_;
  bool drag_points(ScreenPoint from, ScreenPoint to) const;

  Clock::time_point started_at_{};
  std::chrono::system_clock::time_point started_wall_{};
  int starts_ = 0;
};

class MachineRig {
 public:
  // Why the rig cannot run here (not root, a tool or the program missing), or none.
  static std::optional<std::string> unavailable();
  // Namespaces, the sound server with SinkA ("a") and SinkB ("b"), and the desktops of machines
  // "host-a" (10.77.0.1) and "host-b" (10.77.0.2); the programs are not started yet.
  static tl::expected<std::unique_ptr<MachineRig>, std::string> create();
  ~MachineRig();

  Machine& a() { return *a_; }
  Machine& b() { return *b_; }
  vendaro::test::PulseServer& sound() { return *sound_; }

  // Screenshots of both screens, kept as "<nn>-<step>-a.png" and "...-b.png" in the artefact
  // folder: $VENDARO_SCREENSHOT_DIR/two-machines, else build/test-artefacts/two-machines.
  void keep_screenshots(const std::string& step);
  // The same for one window, cropped to it.
  bool keep_window_shot(Machine& machine, const std::string& name);
  static std::filesystem::path artefact_dir();

 private:
  MachineRig() = default;
  TempDir dir_;
  std::unique_ptr<vendaro::test::NetnsPair> network_;
  std::unique_ptr<vendaro::test::PulseServer> sound_;
  std::unique_ptr<Machine> a_;
  std::unique_ptr<Machine> b_;
  int shots_ = 0;
};

// The program under test: $VENDARO_PROGRAM, else the vendaro binary of this build.
std::filesystem::path program_under_test();

// A JSON text as the hook answers it ("\"abc\"") read as the text it holds; other JSON as is.
std::string json_text(const std::string& answer);

}  // namespace vendaro::testing
