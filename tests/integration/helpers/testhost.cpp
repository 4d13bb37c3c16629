#include "helpers/testhost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vendaro::test {

tl::expected<std::unique_ptr<TestHost>, std::string> TestHost::start(
    const std::string& ns, const std::filesystem::path& work_dir,
    std::map<std::string, std::string> env, std::chrono::milliseconds ready_limit) {
  std::unique_ptr<TestHost> host(new TestHost());
  host->ns_ = ns;
  std::filesystem::create_directories(work_dir);
  host->config_home_ = work_dir / "config";
  host->log_path_ = work_dir / "testhost.log";
  auto info = work_dir / "testhost.info";
  std::filesystem::remove(info);
  env.emplace("XDG_CONFIG_HOME", host->config_home_.string());
  env["VENDARO_TESTHOST_INFO"] = info.string();
  env.emplace("VENDARO_LOG", "info");
  env.emplace("VENDARO_LOG_STYLE", "never");
  auto process = NetnsProcess::spawn(ns, {VENDARO_TESTHOST}, env, host->log_path_);
  if (!process) return tl::unexpected(process.error());
  host->process_ = std::move(*process);

  auto deadline = std::chrono::steady_clock::now() + ready_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(info);
    if (in >> host->port_ >> host->token_) return host;
    if (host->process_->wait_exit(std::chrono::milliseconds(0)))
      return tl::unexpected(std::string("the test host ended before it answered"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return tl::unexpected(std::string("the test host did not answer in time"));
}

TestHost::~TestHost() = default;

HostAnswer TestHost::post(const std::string& path, const std::string& body,
                          const std::string& authorization) const {
  int fd = -1;
  int port = port_;
  auto entered = run_in_netns(ns_, [&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  if (!entered || fd < 0) return {};
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    response.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  HostAnswer answer;
  if (response.rfind("HTTP/1.1 ", 0) != 0) return answer;
  answer.status = std::stoi(response.substr(9, 3));
  auto split = response.find("\r\n\r\n");
  if (split != std::string::npos) answer.body = response.substr(split + 4);
  return answer;
}

HostAnswer TestHost::invoke(const std::string& command, const std::string& args_json) const {
  return post("/invoke/" + command, args_json, "Bearer " + token_);
}

std::optional<int> TestHost::quit(std::chrono::milliseconds limit) {
  post("/quit", "", "Bearer " + token_);
  return process_->wait_exit(limit);
}

tl::expected<std::unique_ptr<LoneNetns>, std::string> LoneNetns::create(const std::string& tag) {
  std::unique_ptr<LoneNetns> ns(new LoneNetns(test_netns_name(tag)));
  // On failure `ns` deletes whatever was made.
  if (run_command("ip netns add " + ns->name()) != 0 ||
      run_command("ip -n " + ns->name() + " link set lo up") != 0)
    return tl::unexpected("could not make namespace " + ns->name());
  return ns;
}

LoneNetns::~LoneNetns() {
  run_command("ip netns del " + name_ + " 2>/dev/null");
}

}  // namespace vendaro::test
