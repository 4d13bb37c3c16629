#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/os_error.h"
#include "core/thread_name.h"

namespace vendaro::shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

auto& log() {
  static auto logger = core::logger("vendaro_lib::shell::single_instance");
  return logger;
}

constexpr std::string_view MAGIC = "VHO1";
constexpr char ACK = 0x06;

tl::unexpected<std::string> os_fail(std::string_view what) {
  return tl::unexpected(std::string(what) + ": " + core::os_error_text(errno));
}

tl::expected<sockaddr_un, std::string> socket_address(const fs::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  if (path.size() >= sizeof addr.sun_path)
    return tl::unexpected("The single-instance socket path is too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recv_exact(int fd, char* out, std::size_t len, Clock::time_point deadline) {
  while (len > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, out, len, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    out += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string encode_hand_over(const HandOver& message) {
  std::string body;
  body += message.cwd;
  body += '\0';
  for (const auto& a : message.args) {
    body += a;
    body += '\0';
  }
  std::string out(MAGIC);
  auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out + body;
}

tl::expected<HandOver, std::string> decode_hand_over(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(0, 4) != MAGIC)
    return tl::unexpected(std::string("not a hand-over message"));
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= std::uint32_t(static_cast<unsigned char>(bytes[4 + i])) << (8 * i);
  auto body = bytes.substr(8);
  if (n > HAND_OVER_MAX_BYTES || body.size() != n)
    return tl::unexpected(std::string("hand-over message of the wrong length"));
  if (body.empty() || body.back() != '\0')
    return tl::unexpected(std::string("hand-over message without its working directory"));
  HandOver out;
  bool first = true;
  while (!body.empty()) {
    auto end = body.find('\0');
    std::string field(body.substr(0, end));
    if (first)
      out.cwd = std::move(field);
    else
      out.args.push_back(std::move(field));
    first = false;
    body.remove_prefix(end + 1);
  }
  return out;
}

tl::expected<fs::path, std::string> instance_dir(const std::string& identifier) {
  fs::path base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path dir;
  if (runtime && *runtime && fs::path(runtime).is_absolute())
    dir = fs::path(runtime) / identifier;
  else
    dir = fs::path("/tmp") / (identifier + "-" + std::to_string(geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return os_fail("Failed to create " + dir.string());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_fail("Failed to inspect " + dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return tl::unexpected(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return os_fail("Failed to restrict " + dir.string());
  return dir;
}

InstanceServer::InstanceServer(fs::path dir, int lock_fd, int listen_fd, int wake_fd[2])
    : dir_(std::move(dir)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_{wake_fd[0], wake_fd[1]} {}

InstanceServer::~InstanceServer() {
  stop();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink((dir_ / "instance.sock").c_str());
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
  // Closing the lock last: a new start may take over only once our socket is gone.
  ::close(lock_fd_);
}

void InstanceServer::start(std::function<void(HandOver)> on_hand_over) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, cb = std::move(on_hand_over)]() mutable { serve(std::move(cb)); });
}

void InstanceServer::stop() {
  if (!thread_.joinable()) return;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
}

void InstanceServer::serve(std::function<void(HandOver)> on_hand_over) {
  core::set_thread_name("single-instance");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      log()->error("[APP] Single-instance listener failed: {}", core::os_error_text(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    if (!peer_is_us(fd)) {
      log()->warn("[APP] Refused a hand-over from another user");
      ::close(fd);
      continue;
    }
    // A same-user peer gets a short deadline so a stuck one cannot hold the listener.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    char header[8];
    std::string message;
    if (recv_exact(fd, header, sizeof header, deadline)) {
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i)
        n |= std::uint32_t(static_cast<unsigned char>(header[4 + i])) << (8 * i);
      if (n <= HAND_OVER_MAX_BYTES) {
        message.assign(header, sizeof header);
        message.resize(sizeof header + n);
        if (!recv_exact(fd, message.data() + sizeof header, n, deadline)) message.clear();
      }
    }
    auto decoded = decode_hand_over(message);
    if (!decoded) {
      log()->warn("[APP] Ignored a malformed hand-over: {}", decoded.error());
      ::close(fd);
      continue;
    }
    on_hand_over(std::move(*decoded));
    send_all(fd, std::string_view(&ACK, 1), deadline);
    ::close(fd);
  }
}

tl::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver, HandOverFailed>, std::string>
InstanceClaim::claim(const fs::path& dir, const HandOver& message,
                     std::chrono::milliseconds timeout) {
  auto addr = socket_address(dir);
  if (!addr) return tl::unexpected(addr.error());
  int lock_fd = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return os_fail("Failed to open the single-instance lock");

  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(addr->sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ::close(lock_fd);
      return os_fail("Failed to create the single-instance socket");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::chmod(addr->sun_path, 0600) != 0 || ::listen(fd, 8) != 0) {
      auto err = os_fail("Failed to listen on the single-instance socket");
      ::close(fd);
      ::close(lock_fd);
      return err;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      auto err = os_fail("Failed to create a pipe");
      ::close(fd);
      ::close(lock_fd);
      return err;
    }
    return std::unique_ptr<InstanceServer>(new InstanceServer(dir, lock_fd, fd, wake));
  }
  int lock_err = errno;
  ::close(lock_fd);
  if (lock_err != EWOULDBLOCK) {
    errno = lock_err;
    return os_fail("Failed to take the single-instance lock");
  }

  // Another instance holds the lock; it may still be between taking it and listening.
  auto deadline = Clock::now() + timeout;
  std::string bytes = encode_hand_over(message);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return os_fail("Failed to create a socket");
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
    if (r == 0 || errno == EINPROGRESS) {
      if (r != 0 && !wait_fd(fd, POLLOUT, deadline)) {
        ::close(fd);
        return HandOverFailed{"The running instance did not answer"};
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) {
        if (!peer_is_us(fd)) {
          ::close(fd);
          return HandOverFailed{"The single-instance socket belongs to another user"};
        }
        char ack = 0;
        bool ok = send_all(fd, bytes, deadline) && recv_exact(fd, &ack, 1, deadline) && ack == ACK;
        ::close(fd);
        if (ok) return HandedOver{};
        return HandOverFailed{"The running instance did not take the hand-over"};
      }
    }
    ::close(fd);
    if (Clock::now() >= deadline) return HandOverFailed{"The running instance did not answer"};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vendaro::shell
