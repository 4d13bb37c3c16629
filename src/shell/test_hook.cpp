#include "shell/test_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "core/log.h"
#include "core/thread_name.h"

namespace vendaro::shell {

namespace {

auto& log() {
  static auto logger = core::logger("vendaro_lib::shell::test_hook");
  return logger;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  auto s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

std::unique_ptr<TestHook> TestHook::open(const std::filesystem::path& path, Handler handle) {
  sockaddr_un addr;
  if (!make_address(path, addr)) {
    log()->error("[APP] Test hook path too long: {}", path.string());
    return nullptr;
  }
  ::unlink(addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  mode_t old = ::umask(0077);
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0;
  ::umask(old);
  int wake[2];
  if (!ok || ::pipe2(wake, O_CLOEXEC) != 0) {
    log()->error("[APP] Test hook unavailable at {}", path.string());
    ::close(fd);
    return nullptr;
  }
  log()->info("[APP] Test hook listening at {}", path.string());
  return std::unique_ptr<TestHook>(new TestHook(path, fd, wake, std::move(handle)));
}

TestHook::TestHook(std::filesystem::path path, int fd, int wake[2], Handler handle)
    : path_(std::move(path)), fd_(fd), wake_{wake[0], wake[1]}, handle_(std::move(handle)) {
  thread_ = std::thread([this] { serve(); });
}

TestHook::~TestHook() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TestHook::serve() {
  core::set_thread_name("shell-test-hook");
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      ::close(client);
      continue;
    }
    serve_client(client);
    ::close(client);
  }
}

void TestHook::serve_client(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    handle_(line, [answer](std::string text) {
      try {
        answer->set_value(std::move(text));
      } catch (const std::future_error&) {
      }
    });
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      pollfd wake{wake_[0], POLLIN, 0};
      if (::poll(&wake, 1, 0) > 0) return;
    }
    std::string reply = future.get();
    for (char& c : reply) {
      if (c == '\n') c = ' ';
    }
    reply += '\n';
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
  }
}

std::string test_hook_call(const std::filesystem::path& path, const std::string& line,
                           int timeout_ms) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return "err path";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "err socket";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "err connect";
  }
  std::string out = line + "\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return "err send";
  }
  std::string reply;
  char chunk[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (reply.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::close(fd);
      return "err timeout";
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(fd);
      return reply.empty() ? "err closed" : reply;
    }
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.substr(0, reply.find('\n'));
}

}  // namespace vendaro::shell
