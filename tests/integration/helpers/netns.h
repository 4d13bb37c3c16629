#pragma once

// Two network namespaces joined by a veth pair, for tests of several machines on one host.
// Each namespace has lo up and one ordinary-looking adapter "eth0" (multicast on, a route for
// 224.0.0.0/4), 10.77.0.1/24 in the first and 10.77.0.2/24 in the second. Needs root.

#include <sys/types.h>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendaro::test {

// Why namespaces cannot be made here (not root, no `ip netns`), or none when they can.
std::optional<std::string> netns_unavailable();

// Runs `fn` on a new thread that has entered the namespace `ns`, and waits for it. Sockets made
// there stay in that namespace, and threads started there inherit it.
tl::expected<void, std::string> run_in_netns(const std::string& ns,
                                             const std::function<void()>& fn);

// Runs a shell command line; its exit status, or -1 when it could not run.
int run_command(const std::string& command_line);

// Every namespace a test makes is named "vdtest-<pid>-<tag>-<n>", and every veth end made in
// this namespace "vdt<pid>x<n>a" or "...b". The first call in a process runs
// `remove_stale_test_netns`, so a run that was killed half-way is cleaned up by the next one.
std::string test_netns_name(const std::string& tag);

// Deletes the namespaces and veth ends named as above whose process has ended.
void remove_stale_test_netns();

class NetnsPair {
 public:
  static constexpr const char* ADDRESS_A = "10.77.0.1";
  static constexpr const char* ADDRESS_B = "10.77.0.2";
  static constexpr const char* INTERFACE = "eth0";

  // Makes namespaces named by `test_netns_name` ("<tag>-a", "<tag>-b"), so parallel test
  // programs do not meet; on failure nothing made is left behind.
  static tl::expected<std::unique_ptr<NetnsPair>, std::string> create(
      const std::string& tag = "vd");
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  // `ip -n <ns> <args>`; true on success. Failures are printed to stderr.
  bool ip(const std::string& ns, const std::string& args) const;
  // `ip netns exec <ns> sysctl -qw <setting>`.
  bool sysctl(const std::string& ns, const std::string& setting) const;

 private:
  NetnsPair(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {}
  std::string a_;
  std::string b_;
};

// A child process inside a namespace; terminated (TERM, then KILL) and reaped when destroyed.
class NetnsProcess {
 public:
  // `env` entries override or add to this process's environment; stdout and stderr go to
  // `log_path` (appended).
  static tl::expected<std::unique_ptr<NetnsProcess>, std::string> spawn(
      const std::string& ns, const std::vector<std::string>& argv,
      const std::map<std::string, std::string>& env, const std::filesystem::path& log_path);
  ~NetnsProcess();
  NetnsProcess(const NetnsProcess&) = delete;
  NetnsProcess& operator=(const NetnsProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once it has ended within `limit` (128 + signal when killed), else none.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void terminate();

 private:
  explicit NetnsProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> exit_code_;
};

}  // namespace vendaro::test
