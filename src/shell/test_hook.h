#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vendaro::shell {

// The environment variable that names the test hook's socket. Unset in normal use: the shell
// then opens no hook.
inline constexpr const char* TEST_HOOK_ENV = "VENDARO_SHELL_TEST_SOCKET";

// A line protocol on a Unix socket (mode 0600, same-user peers only) through which tests drive
// a running shell: each line is one command, answered by one line. `handle` runs on the hook's
// thread and answers through `done`, from any thread.
class TestHook {
 public:
  using Handler = std::function<void(std::string line, std::function<void(std::string)> done)>;
  static std::unique_ptr<TestHook> open(const std::filesystem::path& path, Handler handle);
  ~TestHook();
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

 private:
  TestHook(std::filesystem::path path, int fd, int wake[2], Handler handle);
  void serve();
  void serve_client(int fd);
  std::filesystem::path path_;
  int fd_;
  int wake_[2];
  Handler handle_;
  std::thread thread_;
};

// Sends one command line to a hook and answers its reply line (tests' side).
std::string test_hook_call(const std::filesystem::path& path, const std::string& line,
                           int timeout_ms = 10000);

}  // namespace vendaro::shell
