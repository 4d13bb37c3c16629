#include "helpers/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace vendaro::test {
namespace {

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

constexpr std::string_view NETNS_DIR = "/var/run/netns/";
constexpr std::string_view TEST_PREFIX = "vdtest-";
constexpr std::string_view VETH_PREFIX = "vdt";

std::string netns_path(const std::string& ns) {
  return std::string(NETNS_DIR) + ns;
}

// The pid at the front of `rest` ("<pid><sep>..."), or 0.
pid_t leading_pid(std::string_view rest, char sep) {
  const auto end = rest.find(sep);
  if (end == 0 || end == std::string_view::npos) return 0;
  pid_t pid = 0;
  const auto parsed = std::from_chars(rest.data(), rest.data() + end, pid);
  return parsed.ptr == rest.data() + end ? pid : 0;
}

bool process_ended(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Names in `dir` that begin with `prefix` and then "<pid><sep>", for pids that have ended.
std::vector<std::string> stale_names(const std::filesystem::path& dir, std::string_view prefix,
                                     char sep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) &&
        process_ended(leading_pid(std::string_view(name).substr(prefix.size()), sep)))
      names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

void remove_stale_test_netns() {
  for (const auto& ns : stale_names(NETNS_DIR, TEST_PREFIX, '-'))
    run_command("ip netns del " + ns + " 2>/dev/null");
  // A veth pair is moved into its namespaces right after it is made; a run killed in between
  // leaves both ends here.
  for (const auto& link : stale_names("/sys/class/net", VETH_PREFIX, 'x'))
    run_command("ip link del " + link + " 2>/dev/null");
}

std::string test_netns_name(const std::string& tag) {
  static std::once_flag swept;
  std::call_once(swept, remove_stale_test_netns);
  static std::atomic<int> counter{0};
  return std::string(TEST_PREFIX) + std::to_string(::getpid()) + "-" + tag + "-" +
         std::to_string(counter++);
}

std::optional<std::string> netns_unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (run_command("ip netns list >/dev/null 2>&1") != 0) return "`ip netns` is not available";
  return std::nullopt;
}

int run_command(const std::string& command_line) {
  const int status = std::system(command_line.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

tl::expected<void, std::string> run_in_netns(const std::string& ns,
                                             const std::function<void()>& fn) {
  std::string error;
  std::exception_ptr failure;
  std::thread worker([&] {
    const int fd = ::open(netns_path(ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = errno_text("open " + netns_path(ns));
      return;
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) {
      error = errno_text("setns " + ns);
      return;
    }
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  if (!error.empty()) return tl::unexpected(error);
  return {};
}

// ---- NetnsPair ----

tl::expected<std::unique_ptr<NetnsPair>, std::string> NetnsPair::create(const std::string& tag) {
  static std::atomic<int> counter{0};
  const int n = counter++;
  std::unique_ptr<NetnsPair> pair(
      new NetnsPair(test_netns_name(tag + "-a"), test_netns_name(tag + "-b")));
  // Temporary names in the host namespace, at most 15 characters (a pid has at most 7 digits).
  const std::string short_id = std::to_string(::getpid()) + "x" + std::to_string(n % 100);
  const std::string va = std::string(VETH_PREFIX) + short_id + "a";
  const std::string vb = std::string(VETH_PREFIX) + short_id + "b";

  const auto& a = pair->a_;
  const auto& b = pair->b_;
  const std::vector<std::string> steps = {
      "ip netns add " + a,
      "ip netns add " + b,
      "ip link add " + va + " type veth peer name " + vb,
      "ip link set " + va + " netns " + a,
      "ip link set " + vb + " netns " + b,
      "ip -n " + a + " link set " + va + " name " + INTERFACE,
      "ip -n " + b + " link set " + vb + " name " + INTERFACE,
      "ip -n " + a + " link set lo up",
      "ip -n " + b + " link set lo up",
      "ip -n " + a + " link set " + INTERFACE + " multicast on up",
      "ip -n " + b + " link set " + INTERFACE + " multicast on up",
      "ip -n " + a + " addr add " + ADDRESS_A + "/24 dev " + INTERFACE,
      "ip -n " + b + " addr add " + ADDRESS_B + "/24 dev " + INTERFACE,
      "ip -n " + a + " route add 224.0.0.0/4 dev " + INTERFACE,
      "ip -n " + b + " route add 224.0.0.0/4 dev " + INTERFACE,
  };
  for (const auto& step : steps) {
    if (run_command(step) != 0) {
      // The pair's destructor deletes both namespaces, and with them any veth end moved there.
      run_command("ip link del " + va + " 2>/dev/null");
      return tl::unexpected("namespace set-up failed at: " + step);
    }
  }
  return pair;
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace removes its end of the veth pair, and with it the other end.
  run_command("ip netns del " + a_ + " 2>/dev/null");
  run_command("ip netns del " + b_ + " 2>/dev/null");
}

bool NetnsPair::ip(const std::string& ns, const std::string& args) const {
  return run_command("ip -n " + ns + " " + args) == 0;
}

bool NetnsPair::sysctl(const std::string& ns, const std::string& setting) const {
  return run_command("ip netns exec " + ns + " sysctl -qw " + setting) == 0;
}

// ---- NetnsProcess ----

tl::expected<std::unique_ptr<NetnsProcess>, std::string> NetnsProcess::spawn(
    const std::string& ns, const std::vector<std::string>& argv,
    const std::map<std::string, std::string>& env, const std::filesystem::path& log_path) {
  if (argv.empty()) return tl::unexpected(std::string("no program given"));
  // Everything the child needs is prepared before fork: after it only system calls run.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  const int ns_fd = ::open(netns_path(ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) return tl::unexpected(errno_text("open " + netns_path(ns)));
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    ::close(ns_fd);
    return tl::unexpected(errno_text("open " + log_path.string()));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ns_fd);
    ::close(log_fd);
    return tl::unexpected(errno_text("fork"));
  }
  if (pid == 0) {
    // Dies with the test program (the death signal follows the forking thread, which is the
    // caller's and outlives the child in the tests).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(125);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(ns_fd);
  ::close(log_fd);
  return std::unique_ptr<NetnsProcess>(new NetnsProcess(pid));
}

NetnsProcess::~NetnsProcess() {
  terminate();
}

std::optional<int> NetnsProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_code_) return exit_code_;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void NetnsProcess::terminate() {
  if (exit_code_) return;
  ::kill(pid_, SIGTERM);
  if (wait_exit(std::chrono::seconds(5))) return;
  ::kill(pid_, SIGKILL);
  wait_exit(std::chrono::seconds(5));
}

}  // namespace vendaro::test
