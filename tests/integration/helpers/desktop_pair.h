#pragma once

// Two machines on one host for tests of what crosses between desktops: namespaces a (10.77.0.1)
// and b (10.77.0.2) from `NetnsPair`, each with its own Xvfb and, once started, its own test host
// on that display with its own configuration directory.

#include <tl/expected.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/desktop_session.h"
#include "helpers/netns.h"
#include "helpers/testhost.h"

namespace vendaro::test {

class DesktopHost {
 public:
  const std::string& ns() const { return ns_; }
  const std::string& address() const { return address_; }
  // The X display to open for helpers on this machine (XInputDriver, XInputProbe, xclip).
  const std::string& display() const { return xvfb_->display(); }
  // Where this machine's files live: the test host's log and XDG_CONFIG_HOME are below it.
  const std::filesystem::path& dir() const { return dir_; }
  // The program's own configuration directory (settings, identity key); made at creation.
  std::filesystem::path config_dir() const;

  // Starts the test host on this display (stopping a running one first). DISPLAY,
  // XDG_SESSION_TYPE=x11 and COMPUTERNAME (the name given at creation) are set; `env` adds or
  // overrides.
  tl::expected<void, std::string> start(const std::map<std::string, std::string>& env = {});
  // Ends the test host (TERM, then KILL) and reaps it.
  void stop();
  // The running test host; null before `start` and after `stop`.
  TestHost* host() const { return host_.get(); }
  TestHost& operator*() const { return *host_; }
  TestHost* operator->() const { return host_.get(); }
  // The test host's log so far.
  std::string log() const;

  // Runs a shell command line in this namespace with DISPLAY set; its exit status.
  int run(const std::string& command_line) const;
  // Starts a program (absolute path) in this namespace with DISPLAY set; stopped when dropped.
  tl::expected<std::unique_ptr<NetnsProcess>, std::string> spawn(
      const std::vector<std::string>& argv, const std::filesystem::path& log_path,
      std::map<std::string, std::string> env = {}) const;

 private:
  friend class DesktopPair;
  DesktopHost() = default;
  std::string ns_, address_, name_;
  std::filesystem::path dir_;
  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<TestHost> host_;
};

class DesktopPair {
 public:
  // Why the pair cannot be made here (no namespaces, no Xvfb), or none when it can.
  static std::optional<std::string> unavailable();
  // Namespaces and displays under `dir` ("a/", "b/"); no test host runs yet, so settings can be
  // written to `config_dir()` first. `names` are the machines' COMPUTERNAMEs.
  static tl::expected<std::unique_ptr<DesktopPair>, std::string> create(
      const std::filesystem::path& dir, const std::string& tag = "vddp",
      const std::pair<std::string, std::string>& names = {"Laptop", "Desk"});
  ~DesktopPair();
  DesktopPair(const DesktopPair&) = delete;
  DesktopPair& operator=(const DesktopPair&) = delete;

  DesktopHost& a() { return a_; }
  DesktopHost& b() { return b_; }

 private:
  DesktopPair() = default;
  std::unique_ptr<NetnsPair> net_;
  DesktopHost a_, b_;
};

}  // namespace vendaro::test
