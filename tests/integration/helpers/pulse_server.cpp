#include "pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  for (const auto& entry : extra) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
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

std::string module_args(const NullSink& s) {
  return "sink_name=" + s.name +
         " format=float32le rate=48000 sink_properties=\"device.description='" + s.description +
         "'\"";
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

std::optional<std::string> PulseServer::unavailable() {
  if (!executable_in_path("pulseaudio")) return "pulseaudio is not installed";
  if (!executable_in_path("pactl")) return "pactl (pulseaudio-utils) is not installed";
  return std::nullopt;
}

tl::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start(
    const std::vector<NullSink>& sinks, std::chrono::milliseconds ready_timeout) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vendaro-pulse-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return tl::unexpected(errno_text("mkdtemp"));
  std::unique_ptr<PulseServer> server(new PulseServer());
  server->dir_ = tmpl;
  ::chmod(tmpl.c_str(), 0700);

  std::vector<std::string> argv{"pulseaudio",
                                "-n",
                                "--daemonize=no",
                                "--exit-idle-time=-1",
                                "--disallow-exit=false",
                                "--log-target=stderr",
                                "--load=module-native-protocol-unix"};
  for (const auto& s : sinks) argv.push_back("--load=module-null-sink " + module_args(s));

  auto log_path = server->dir_ / "server.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return tl::unexpected(errno_text("open " + log_path.string()));
  // The server's home and runtime directory are the private directory, so it neither reads
  // nor writes anything of the real user's.
  auto pid =
      spawn(argv, {"XDG_RUNTIME_DIR=" + server->dir_.string(), "HOME=" + server->dir_.string()},
            log_fd, "/dev/null");
  ::close(log_fd);
  if (!pid) return tl::unexpected(pid.error());
  server->pid_ = *pid;

  if (const char* prev = std::getenv("PULSE_SERVER")) server->previous_pulse_server_ = prev;
  ::setenv("PULSE_SERVER", server->address().c_str(), 1);

  auto deadline = Clock::now() + ready_timeout;
  while (true) {
    auto info = server->pactl({"info"});
    if (info) return server;
    if (auto code = wait_until(server->pid_, Clock::now())) {
      server->pid_ = -1;
      return tl::unexpected("pulseaudio exited with " + std::to_string(*code) + ":\n" +
                            server->log_text());
    }
    if (Clock::now() >= deadline) {
      return tl::unexpected("pulseaudio did not become ready: " + info.error() + "\n" +
                            server->log_text());
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

PulseServer::~PulseServer() {
  stop();
  if (previous_pulse_server_) {
    ::setenv("PULSE_SERVER", previous_pulse_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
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
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait_until(pid_, Clock::now() + std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    wait_until(pid_, Clock::now() + std::chrono::seconds(5));
  }
  pid_ = -1;
}

std::string PulseServer::log_text() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
