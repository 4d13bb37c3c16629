// The real back end on the headless shell, with the command bridge exposed over HTTP on
// 127.0.0.1 for tests and scripts:
//   POST /invoke/<command>  (Authorization: Bearer <token>, JSON args body)
//       200 compact JSON result | 400 error text as a JSON string | 401 bad token
//   POST /quit              orderly shut-down, exit 0
// Listens on VENDARO_TESTHOST_PORT (0/unset: any free port) and writes "<port> <token>" to the
// file named by VENDARO_TESTHOST_INFO once it answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/lifecycle.h"
#include "commands/dispatcher.h"
#include "core/log.h"
#include "core/random.h"
#include "shell/headless/headless_shell.h"

namespace {

using vendaro::shell::HeadlessShell;

struct HttpRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
};

bool read_request(int fd, HttpRequest& req) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    header_end = data.find("\r\n\r\n");
    if (data.size() > 1 << 20) return false;
  }
  std::string head = data.substr(0, header_end);
  std::size_t content_length = 0;
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = first.substr(0, sp1);
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end;
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::strtoul(value.c_str(), nullptr, 10);
      if (name == "authorization") req.authorization = value;
    }
    pos = next;
  }
  if (content_length > (16u << 20)) return false;
  req.body = data.substr(header_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  req.body.resize(content_length);
  return true;
}

void respond(int fd, int status, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 401 ? "Unauthorized"
                                       : "Not Found";
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

bool same_token(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void serve(int fd, HeadlessShell& shell, const std::string& token) {
  HttpRequest req;
  if (!read_request(fd, req)) {
    ::close(fd);
    return;
  }
  if (!same_token(req.authorization, "Bearer " + token)) {
    respond(fd, 401, "\"unauthorized\"");
    ::close(fd);
    return;
  }
  if (req.method == "POST" && req.path == "/quit") {
    respond(fd, 200, "null");
    ::close(fd);
    shell.quit_from_tray();
    return;
  }
  const std::string prefix = "/invoke/";
  if (req.method != "POST" || req.path.compare(0, prefix.size(), prefix) != 0) {
    respond(fd, 404, "\"not found\"");
    ::close(fd);
    return;
  }
  std::string name = req.path.substr(prefix.size());
  auto parsed = vendaro::core::json::parse(req.body.empty() ? "{}" : req.body);
  auto payload = parsed ? vendaro::shell::Payload::from_json(std::move(*parsed))
                        : vendaro::shell::Payload::from_bytes(req.body);
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  shell.invoke(vendaro::shell::Request{name, std::move(payload),
                                       vendaro::shell::Reply([promise](bool ok, std::string body) {
                                         promise->set_value({ok, std::move(body)});
                                       })});
  auto [ok, body] = future.get();
  respond(fd, ok ? 200 : 400, ok ? body : vendaro::core::json::quote_string(body));
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // Orderly exit on SIGTERM/SIGINT, as the desktop program does: blocked before any thread
  // exists, so only the waiting thread below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  vendaro::core::init_logging();
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto app = vendaro::app::make_app(args);
  HeadlessShell shell(vendaro::app::make_shell_config(*app, vendaro::commands::handle_invoke));
  app->set_shell(&shell);

  std::thread([&shell, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    shell.request_exit(0);
  }).detach();

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* port_env = std::getenv("VENDARO_TESTHOST_PORT");
  addr.sin_port = htons(static_cast<std::uint16_t>(port_env ? std::atoi(port_env) : 0));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("testhost: bind");
    return 2;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  std::uint8_t raw[16];
  vendaro::core::random_bytes(raw);
  std::string token;
  for (auto b : raw) {
    static const char* hex = "0123456789abcdef";
    token += hex[b >> 4];
    token += hex[b & 15];
  }

  std::thread([listener, &shell, token] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([fd, &shell, token] { serve(fd, shell, token); }).detach();
    }
  }).detach();

  // Announce readiness once the setup step has run and the listener answers.
  shell.post([&] {
    if (const char* info = std::getenv("VENDARO_TESTHOST_INFO")) {
      std::string tmp = std::string(info) + ".part";
      {
        std::ofstream out(tmp);
        out << ntohs(addr.sin_port) << ' ' << token << '\n';
      }
      std::rename(tmp.c_str(), info);
    }
  });
  int code = shell.run();
  std::fflush(nullptr);
  // Detached connection threads may still hold the shell: leave without unwinding them.
  std::_Exit(code);
}
