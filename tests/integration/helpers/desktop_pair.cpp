#include "helpers/desktop_pair.h"

#include <signal.h>

#include "config/app_config.h"

namespace vendaro::test {

namespace fs = std::filesystem;

fs::path DesktopHost::config_dir() const {
  return dir_ / "config" / config::APP_IDENTIFIER;
}

tl::expected<void, std::string> DesktopHost::start(const std::map<std::string, std::string>& env) {
  stop();
  std::map<std::string, std::string> full = {
      {"DISPLAY", display()}, {"XDG_SESSION_TYPE", "x11"}, {"COMPUTERNAME", name_}};
  for (const auto& [k, v] : env) full[k] = v;
  auto h = TestHost::start(ns_, dir_, std::move(full));
  if (!h) return tl::unexpected(ns_ + ": " + h.error());
  host_ = std::move(*h);
  return {};
}

void DesktopHost::stop() {
  if (host_ && !host_->process().wait_exit(std::chrono::milliseconds(0))) {
    // A stopped host would sit on its TERM.
    ::kill(host_->process().pid(), SIGCONT);
    host_->process().terminate();
  }
  host_.reset();
}

std::string DesktopHost::log() const {
  return testing::read_text(dir_ / "testhost.log");
}

int DesktopHost::run(const std::string& command_line) const {
  std::string quoted;
  for (char c : command_line) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return run_command("ip netns exec " + ns_ + " env DISPLAY=" + display() + " sh -c '" + quoted +
                     "'");
}

tl::expected<std::unique_ptr<NetnsProcess>, std::string> DesktopHost::spawn(
    const std::vector<std::string>& argv, const fs::path& log_path,
    std::map<std::string, std::string> env) const {
  env.emplace("DISPLAY", display());
  return NetnsProcess::spawn(ns_, argv, env, log_path);
}

std::optional<std::string> DesktopPair::unavailable() {
  if (auto why = netns_unavailable()) return why;
  if (!testing::have_program("Xvfb")) return std::string("Xvfb is not installed");
  return std::nullopt;
}

tl::expected<std::unique_ptr<DesktopPair>, std::string> DesktopPair::create(
    const fs::path& dir, const std::string& tag, const std::pair<std::string, std::string>& names) {
  std::unique_ptr<DesktopPair> pair(new DesktopPair());
  auto net = NetnsPair::create(tag);
  if (!net) return tl::unexpected(net.error());
  pair->net_ = std::move(*net);
  auto fill = [&](DesktopHost& h, const std::string& ns, const char* address,
                  const std::string& name, const char* sub) -> tl::expected<void, std::string> {
    h.ns_ = ns;
    h.address_ = address;
    h.name_ = name;
    h.dir_ = dir / sub;
    fs::create_directories(h.config_dir());
    h.xvfb_ = std::make_unique<testing::Xvfb>(h.dir_);
    if (h.xvfb_->display().empty()) return tl::unexpected("Xvfb did not start for " + ns);
    return {};
  };
  if (auto r = fill(pair->a_, pair->net_->a(), NetnsPair::ADDRESS_A, names.first, "a"); !r)
    return tl::unexpected(r.error());
  if (auto r = fill(pair->b_, pair->net_->b(), NetnsPair::ADDRESS_B, names.second, "b"); !r)
    return tl::unexpected(r.error());
  return pair;
}

DesktopPair::~DesktopPair() {
  // Hosts first: they are clients of the displays and live in the namespaces.
  a_.stop();
  b_.stop();
  a_.xvfb_.reset();
  b_.xvfb_.reset();
}

}  // namespace vendaro::test
