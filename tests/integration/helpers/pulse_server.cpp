#include "pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace vendaro::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // An entry without '=' removes that variable.
  for (const auto& entry : extra) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      env.erase(entry);
    } else {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with stdin from `stdin_path` (or /dev/null) and stdout+stderr to `out_fd`.
tl::expected<pid_t, std::string> spawn(std::vector<std::string> argv,
                                       const std::vector<std::string>& extra_env, int out_fd,
                                       const std::string& stdin_path) {
  auto env = merged_env(extra_env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return tl::unexpected(errno_text("spawn " + argv[0]));
  }
  return pid;
}

// Waits for `pid` until `deadline`; the exit code, or none when it still runs.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

bool executable_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string module_args(const NullSink& s, const std::string& extra_properties = "") {
  std::string channels = s.channels == 2 ? "" : " channels=" + std::to_string(s.channels);
  return "sink_name=" + s.name + " format=float32le rate=48000" + channels + " sink_properties=\"" +
         extra_properties + "device.description='" + s.description + "'\"";
}

// WirePlumber's stock set-up minus what wants a session bus or hardware: no Bluetooth (it asks
// logind), no flatpak portal, no ALSA/V4L2/camera monitors. The policy (linking, defaults, stream
// restore, suspending idle nodes) stays as shipped.
constexpr std::string_view WIREPLUMBER_CONF = R"(context.properties = {
  log.level = 2
  wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.*       = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-rt, args = { nice.level = -11 }, flags = [ ifexists nofail ] }
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
)";

// Replaces the shipped main.lua.d/90-enable-all.lua (same name, earlier in the search path).
constexpr std::string_view WIREPLUMBER_MAIN =
    R"(default_access.properties["enable-flatpak-portal"] = false
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
load_script("suspend-node.lua")
)";

tl::expected<void, std::string> write_text(const std::filesystem::path& path,
                                           std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path);
  out << text;
  if (!out) return tl::unexpected("cannot write " + path.string());
  return {};
}

// The names in `pactl list short ...` output (the second column).
std::vector<std::string> short_names(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string index, name;
    if (std::getline(cols, index, '\t') && std::getline(cols, name, '\t')) out.push_back(name);
  }
  return out;
}

}  // namespace

CommandResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env,
                          std::chrono::milliseconds limit,
                          const std::optional<std::filesystem::path>& stdin_path) {
  CommandResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.output = errno_text("pipe");
    return result;
  }
  auto pid = spawn(argv, extra_env, fds[1], stdin_path ? stdin_path->string() : "/dev/null");
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    result.output = pid.error();
    return result;
  }
  auto deadline = Clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto code = wait_until(*pid, deadline);
  if (!code) {
    ::kill(*pid, SIGKILL);
    wait_until(*pid, Clock::now() + std::chrono::seconds(5));
    result.output += "\n(timed out)";
    return result;
  }
  result.status = *code;
  return result;
}

std::string_view to_string(ServerKind kind) {
  return kind == ServerKind::PipeWire ? "pipewire" : "pulseaudio";
}

std::optional<std::string> PulseServer::unavailable(ServerKind kind) {
  std::vector<std::pair<std::string, std::string>> needed{{"pactl", "pulseaudio-utils"}};
  if (kind == ServerKind::PulseAudio) {
    needed.insert(needed.begin(), {"pulseaudio", "pulseaudio"});
  } else {
    needed.insert(needed.begin(), {{"pipewire", "pipewire"},
                                   {"wireplumber", "wireplumber"},
                                   {"pipewire-pulse", "pipewire-pulse"}});
  }
  for (const auto& [program, package] : needed) {
    if (!executable_in_path(program)) return program + " (" + package + ") is not installed";
  }
  return std::nullopt;
}

tl::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start(
    ServerKind kind, const std::vector<NullSink>& sinks, std::chrono::milliseconds ready_timeout) {
  auto deadline = Clock::now() + ready_timeout;
  auto dir = std::make_unique<vendaro::testing::TempDir>("vendaro-pulse");
  if (dir->path().empty()) return tl::unexpected(errno_text("mkdtemp"));
  std::unique_ptr<PulseServer> server(new PulseServer());
  server->kind_ = kind;
  server->dir_ = dir->path();
  server->tmp_ = std::move(dir);

  if (kind == ServerKind::PulseAudio) {
    std::vector<std::string> argv{"pulseaudio",
                                  "-n",
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--disallow-exit=false",
                                  "--log-target=stderr",
                                  "--load=module-native-protocol-unix"};
    for (const auto& s : sinks) argv.push_back("--load=module-null-sink " + module_args(s));
    // The server's home and runtime directory are the private directory, so it neither reads
    // nor writes anything of the real user's.
    auto started = server->spawn_process(
        argv, {"XDG_RUNTIME_DIR=" + server->dir_.string(), "HOME=" + server->dir_.string()});
    if (!started) return tl::unexpected(started.error());
  } else if (auto started = server->start_pipewire(deadline); !started) {
    return tl::unexpected(started.error() + "\n" + server->log_text());
  }

  if (const char* prev = std::getenv("PULSE_SERVER")) server->previous_pulse_server_ = prev;
  ::setenv("PULSE_SERVER", server->address().c_str(), 1);
  server->pointed_ = true;

  if (auto ready = server->wait_ready(sinks, deadline); !ready) {
    return tl::unexpected(std::string(to_string(kind)) + " " + ready.error() + "\n" +
                          server->log_text());
  }
  return server;
}

tl::expected<void, std::string> PulseServer::spawn_process(const std::vector<std::string>& argv,
                                                           const std::vector<std::string>& env) {
  auto log_path = dir_ / (argv[0] + ".log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return tl::unexpected(errno_text("open " + log_path.string()));
  auto pid = spawn(argv, env, log_fd, "/dev/null");
  ::close(log_fd);
  if (!pid) return tl::unexpected(pid.error());
  processes_.push_back({argv[0], *pid});
  return {};
}

tl::expected<void, std::string> PulseServer::start_pipewire(Clock::time_point deadline) {
  auto config = dir_ / "config";
  for (auto [path, text] :
       {std::pair{config / "wireplumber" / "wireplumber.conf", WIREPLUMBER_CONF},
        std::pair{config / "wireplumber" / "main.lua.d" / "90-enable-all.lua", WIREPLUMBER_MAIN}}) {
    if (auto w = write_text(path, text); !w) return w;
  }
  // Everything PipeWire, WirePlumber and pipewire-pulse read or write lives in the private
  // directory: sockets, configuration overrides, WirePlumber's remembered defaults. The bus
  // address leads nowhere, so nothing autolaunches a session bus.
  const std::string dir = dir_.string();
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir,
                               "PIPEWIRE_RUNTIME_DIR=" + dir,
                               "HOME=" + dir,
                               "XDG_CONFIG_HOME=" + config.string(),
                               "XDG_STATE_HOME=" + (dir_ / "state").string(),
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus",
                               "PIPEWIRE_REMOTE",
                               "PIPEWIRE_CONFIG_DIR",
                               "PIPEWIRE_CONFIG_NAME",
                               "WIREPLUMBER_CONFIG_DIR",
                               "PULSE_RUNTIME_PATH",
                               "DISPLAY"};
  if (auto s = spawn_process({"pipewire"}, env); !s) return s;
  // The session manager and the protocol server connect once the core listens.
  while (!std::filesystem::exists(dir_ / "pipewire-0")) {
    if (auto why = exited()) return tl::unexpected(*why);
    if (Clock::now() >= deadline)
      return tl::unexpected(std::string("pipewire did not create its socket"));
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (auto s = spawn_process({"wireplumber"}, env); !s) return s;
  return spawn_process({"pipewire-pulse"}, env);
}

tl::expected<void, std::string> PulseServer::wait_ready(const std::vector<NullSink>& sinks,
                                                        Clock::time_point deadline) {
  auto pause = [&](const std::string& waiting_for) -> tl::expected<void, std::string> {
    if (auto why = exited()) return tl::unexpected(*why);
    if (Clock::now() >= deadline) return tl::unexpected("did not become ready: " + waiting_for);
    std::this_thread::sleep_for(milliseconds(20));
    return {};
  };
  while (true) {
    auto info = pactl({"info"});
    if (info) break;
    if (auto p = pause(info.error()); !p) return p;
  }
  if (kind_ == ServerKind::PipeWire) {
    for (const auto& s : sinks) {
      if (auto loaded = load_null_sink(s); !loaded) return tl::unexpected(loaded.error());
    }
  }
  // The session manager picks the default a moment after the sinks appear.
  while (!sinks.empty()) {
    auto chosen = pactl({"get-default-sink"});
    auto listed = pactl({"list", "short", "sinks"});
    std::string state;
    if (chosen && listed) {
      auto names = short_names(*listed);
      bool all = std::all_of(sinks.begin(), sinks.end(), [&](const NullSink& s) {
        return std::find(names.begin(), names.end(), s.name) != names.end();
      });
      if (all && *chosen == sinks.front().name + "\n") break;
      state = "default sink " + *chosen + "sinks " + *listed;
    } else {
      state = chosen ? listed.error() : chosen.error();
    }
    if (auto p = pause(state); !p) return p;
  }
  return {};
}

std::optional<std::string> PulseServer::exited() {
  for (auto& p : processes_) {
    if (p.pid <= 0) continue;
    if (auto code = wait_until(p.pid, Clock::now())) {
      p.pid = -1;
      return p.name + " exited with " + std::to_string(*code);
    }
  }
  return std::nullopt;
}

PulseServer::~PulseServer() {
  stop();
  if (pointed_ && previous_pulse_server_) {
    ::setenv("PULSE_SERVER", previous_pulse_server_->c_str(), 1);
  } else if (pointed_) {
    ::unsetenv("PULSE_SERVER");
  }
}

std::string PulseServer::address() const {
  return "unix:" + (dir_ / "pulse" / "native").string();
}

std::vector<std::string> PulseServer::client_env() const {
  return {"PULSE_SERVER=" + address(), "HOME=" + dir_.string()};
}

tl::expected<std::string, std::string> PulseServer::pactl(
    const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, client_env(), std::chrono::seconds(10));
  if (r.status != 0)
    return tl::unexpected("pactl failed (" + std::to_string(r.status) + "): " + r.output);
  return r.output;
}

tl::expected<std::uint32_t, std::string> PulseServer::load_module(const std::string& module,
                                                                  const std::string& args) const {
  auto out = pactl({"load-module", module, args});
  if (!out) return tl::unexpected(out.error());
  try {
    return static_cast<std::uint32_t>(std::stoul(*out));
  } catch (const std::exception&) {
    return tl::unexpected("unexpected load-module answer: " + *out);
  }
}

tl::expected<std::uint32_t, std::string> PulseServer::load_null_sink(const NullSink& sink) const {
  return load_module("module-null-sink", module_args(sink));
}

tl::expected<std::uint32_t, std::string> PulseServer::load_null_source(
    const std::string& name, const std::string& description) const {
  // pipewire-pulse has no module-null-source; its null sink can be made a plain source instead.
  if (kind_ == ServerKind::PipeWire) {
    return load_module("module-null-sink",
                       module_args({name, description}, "media.class=Audio/Source/Virtual "));
  }
  return load_module(
      "module-null-source",
      "source_name=" + name + " format=float32le rate=48000 description='" + description + "'");
}

tl::expected<void, std::string> PulseServer::unload_module(std::uint32_t index) const {
  return pactl({"unload-module", std::to_string(index)}).map([](auto&&) {});
}

tl::expected<void, std::string> PulseServer::set_default_sink(const std::string& name) const {
  return pactl({"set-default-sink", name}).map([](auto&&) {});
}

tl::expected<void, std::string> PulseServer::set_default_source(const std::string& name) const {
  return pactl({"set-default-source", name}).map([](auto&&) {});
}

void PulseServer::stop() {
  // The protocol server first, so clients see it go before what it stands on.
  for (auto p = processes_.rbegin(); p != processes_.rend(); ++p) {
    if (p->pid <= 0) continue;
    ::kill(p->pid, SIGTERM);
    if (!wait_until(p->pid, Clock::now() + std::chrono::seconds(5))) {
      ::kill(p->pid, SIGKILL);
      wait_until(p->pid, Clock::now() + std::chrono::seconds(5));
    }
    p->pid = -1;
  }
}

bool PulseServer::running() const {
  return std::any_of(processes_.begin(), processes_.end(), [](const auto& p) { return p.pid > 0; });
}

std::string PulseServer::log_text() const {
  std::string out;
  for (const auto& p : processes_) {
    std::ifstream in(dir_ / (p.name + ".log"));
    std::stringstream ss;
    ss << in.rdbuf();
    out += "--- " + p.name + " ---\n" + ss.str();
  }
  return out;
}

tl::expected<void, std::string> write_tone_file(const std::filesystem::path& path, double hz,
                                                float amplitude, double seconds) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return tl::unexpected("cannot write " + path.string());
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    float v =
        amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000));
    samples[2 * i] = v;
    samples[2 * i + 1] = v;
  }
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  if (!out) return tl::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace vendaro::test
