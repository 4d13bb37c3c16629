#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Real desktop components for the shell's tests: an Xvfb display, a private session bus and the
// program under test started inside its own network namespace. Every daemon is a child of the
// test and is stopped by its pid and waited for.
namespace vendaro::testing {

// A child process with its output in a file.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal for a signal death), or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // SIGTERM, then SIGKILL after the grace period; always reaps.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

// Starts argv with the given environment (added to a clean base), output to `output`.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& output);

// Whether a tool is on PATH.
bool have_program(const std::string& name);

class Xvfb {
 public:
  // Starts a server on a free display; `display()` is empty when it did not come up.
  explicit Xvfb(const std::filesystem::path& dir);
  ~Xvfb();
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
};

class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& dir);
  ~SessionBus();
  const std::string& address() const { return address_; }

 private:
  Child child_;
  std::string address_;
};

// Polls `done` every 50 ms until it holds or the time runs out.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

std::string read_text(const std::filesystem::path& path);
std::vector<std::string> read_lines(const std::filesystem::path& path);

// argv that runs `program` alone in a new network namespace with loopback up.
std::vector<std::string> in_own_netns(const std::vector<std::string>& program);

}  // namespace vendaro::testing
