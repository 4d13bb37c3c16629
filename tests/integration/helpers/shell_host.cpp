// A small program around the desktop shell, for the shell's integration tests: the tests start
// their own binary with --gtest_also_run_disabled_tests --gtest_filter=ShellHost.DISABLED_Run
// and VENDARO_SHELL_HOST set, and that test becomes this program and exits with its code.
// Its dispatcher answers a few commands; what happens is appended to $VENDARO_SHELL_HOST_LOG.
//
//   VENDARO_SHELL_HOST_ARGS="a b"          the program's arguments
//   VENDARO_SHELL_HOST_LOG=<file>         one line per event ("setup", "quit", "event exit", ...)
//   VENDARO_SHELL_HOST_ASSETS=csp         serve a small test page set instead of the real page
//   VENDARO_SHELL_HOST_RELAY=<socket>     answer every command through the page's fake back end
//                                         listening there (tests/e2e/fake_relay.mjs)

#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "config/app_context.h"
#include "core/json.h"
#include "core/log.h"
#include "shell/desktop.h"

namespace {

using namespace vendaro;

constexpr const char* PLATFORM_INFO =
    R"({"platform":"linux","is_desktop":true,"supports_virtual_mic":false,)"
    R"("supports_playback_capture":false,"needs_runtime_permissions":false,)"
    R"("input_host":true,"input_capture":true,"input_receive":true})";

void note(const std::string& line) {
  static std::mutex mutex;
  const char* path = std::getenv("VENDARO_SHELL_HOST_LOG");
  if (!path) return;
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

void write_value(core::json::Writer& out, const core::json::Value& v) {
  using core::json::Type;
  switch (v.type) {
    case Type::Null:
      out.null();
      break;
    case Type::Bool:
      out.boolean(v.boolean);
      break;
    case Type::Unsigned:
      out.u64(v.u);
      break;
    case Type::Signed:
      out.i64(v.i);
      break;
    case Type::Float:
      out.f64(v.f);
      break;
    case Type::String:
      out.string(v.str);
      break;
    case Type::Array:
      out.begin_array();
      for (const auto& item : v.items) write_value(out, item);
      out.end_array();
      break;
    case Type::Object:
      out.begin_object();
      for (const auto& m : v.members) {
        out.key(m.first);
        write_value(out, m.second);
      }
      out.end_object();
      break;
  }
}

// One request line to the relay, one answer line back: {"ok": bool, "body": text}, the body
// being the answer's JSON text or the error text.
void relay(const std::string& socket_path, shell::Request& request) {
  core::json::Writer line;
  line.begin_object().key("command").string(request.name).key("args");
  if (request.payload.json) {
    write_value(line, *request.payload.json);
  } else {
    line.null();
  }
  line.end_object();
  std::thread([socket_path, text = line.take() + "\n", reply = request.reply] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    }
    if (fd >= 0) ::close(fd);
    auto parsed = core::json::parse(answer.substr(0, answer.find('\n')));
    const core::json::Value* ok = parsed ? parsed->find("ok") : nullptr;
    const core::json::Value* body = parsed ? parsed->find("body") : nullptr;
    if (!ok || !body || body->type != core::json::Type::String) {
      reply.err("The fake back end gave no answer");
    } else if (ok->boolean) {
      reply.ok(body->str);
    } else {
      reply.err(body->str);
    }
  }).detach();
}

std::shared_ptr<const config::AppContext> test_context() {
  const char* mode = std::getenv("VENDARO_SHELL_HOST_ASSETS");
  if (!mode || std::string(mode) != "csp") return nullptr;
  std::string external = "window.externalRan = true;\n";
  std::map<std::string, std::string, std::less<>> files{
      {"/index.html",
       "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>CSP</title>"
       "<script>window.inlineRan = true;</script>"
       "<script src=\"/ok.js\"></script></head>"
       "<body><div id=\"root\" style=\"color: red\">styled</div>"
       "<img id=\"dot\" src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ"
       "AAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\"></body></html>"},
      {"/ok.js", external},
  };
  auto assets = std::make_shared<config::MemoryAssets>(
      std::move(files), std::vector<std::string>{config::csp_sha256_source(external)});
  return std::make_shared<const config::AppContext>(config::build_app_context(assets));
}

int host_main() {
  core::init_logging();
  std::vector<std::string> args;
  if (const char* a = std::getenv("VENDARO_SHELL_HOST_ARGS")) {
    std::string s = a;
    for (std::size_t start = 0; start <= s.size();) {
      auto end = s.find(' ', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) args.push_back(s.substr(start, end - start));
      start = end + 1;
    }
  }

  shell::Shell* shell_ptr = nullptr;
  shell::ShellConfig config;
  config.identifier = config::APP_IDENTIFIER;
  config.product_name = config::PRODUCT_NAME;
  config.args = args;
  config.context = test_context();
  config.setup = [&]() -> tl::expected<void, std::string> {
    note("setup");
    for (const auto& a : args) {
      if (a == "--minimized") shell_ptr->hide_main_window();
    }
    return {};
  };
  config.on_event = [](shell::RunEvent e) {
    note(e == shell::RunEvent::Exit ? "event exit" : "event exit-requested");
  };
  config.on_quit = [] { note("quit"); };
  const char* relay_socket = std::getenv("VENDARO_SHELL_HOST_RELAY");
  config.dispatch = [relay_socket](shell::Request& request) {
    if (relay_socket && *relay_socket) {
      relay(relay_socket, request);
      return true;
    }
    note("dispatch " + request.name);
    if (request.name == "get_platform_info") {
      request.reply.ok(PLATFORM_INFO);
    } else if (request.name == "get_settings") {
      request.reply.ok(R"({"senders":[],"receivers":[],"canvas_layout":{}})");
    } else if (request.name == "echo") {
      std::string text;
      if (request.payload.json) {
        if (auto* v = request.payload.json->find("text"); v && v->type == core::json::Type::String)
          text = v->str;
      }
      request.reply.ok(core::json::quote_string(text));
    } else if (request.name == "block") {
      // Holds the dispatcher thread as a command waiting on a lock would, until the test
      // creates "<log>.unblock".
      const char* log = std::getenv("VENDARO_SHELL_HOST_LOG");
      std::string release = std::string(log ? log : "") + ".unblock";
      while (::access(release.c_str(), F_OK) != 0) ::usleep(20000);
      request.reply.ok("null");
    } else if (request.name == "fail") {
      request.reply.err("It failed on purpose");
    } else {
      return false;
    }
    return true;
  };

  auto shell = shell::make_desktop_shell(std::move(config));
  if (!shell) {
    note("handed over");
    return 0;
  }
  shell_ptr = shell.get();
  int code = shell->run();
  note("exit " + std::to_string(code));
  return code;
}

}  // namespace

TEST(ShellHost, DISABLED_Run) {
  if (!std::getenv("VENDARO_SHELL_HOST")) GTEST_SKIP() << "only as a test's child process";
  std::exit(host_main());
}

#endif  // VENDARO_HAVE_GTK
