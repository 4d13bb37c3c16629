#pragma once

// Drives a vendaro-testhost inside a network namespace: starts it, waits until it answers, and
// invokes commands over its loopback HTTP bridge from inside that namespace.

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "helpers/netns.h"

namespace vendaro::test {

struct HostAnswer {
  int status = 0;    // 200, 400, 401; 0 when the request failed
  std::string body;  // compact JSON
};

class TestHost {
 public:
  // Starts the test host in namespace `ns`, with its own configuration directory under
  // `work_dir` and `env` added. Waits up to `ready_limit` for it to answer.
  static tl::expected<std::unique_ptr<TestHost>, std::string> start(
      const std::string& ns, const std::filesystem::path& work_dir,
      std::map<std::string, std::string> env = {},
      std::chrono::milliseconds ready_limit = std::chrono::seconds(10));
  ~TestHost();

  HostAnswer invoke(const std::string& command, const std::string& args_json = "{}") const;
  // A request with a chosen Authorization header (empty: none).
  HostAnswer post(const std::string& path, const std::string& body,
                  const std::string& authorization) const;
  // POST /quit, then waits for the exit code.
  std::optional<int> quit(std::chrono::milliseconds limit = std::chrono::seconds(10));

  NetnsProcess& process() { return *process_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  const std::filesystem::path& config_home() const { return config_home_; }
  const std::string& token() const { return token_; }

 private:
  TestHost() = default;
  std::string ns_;
  std::unique_ptr<NetnsProcess> process_;
  std::filesystem::path log_path_;
  std::filesystem::path config_home_;
  int port_ = 0;
  std::string token_;
};

// One namespace with only loopback up: a machine with no LAN, named by `test_netns_name`.
// Deleted when destroyed.
class LoneNetns {
 public:
  static tl::expected<std::unique_ptr<LoneNetns>, std::string> create(const std::string& tag);
  ~LoneNetns();
  const std::string& name() const { return name_; }

 private:
  explicit LoneNetns(std::string n) : name_(std::move(n)) {}
  std::string name_;
};

}  // namespace vendaro::test
