// A small program around the desktop shell, for the shell's integration tests: the tests start
// their own binary with --gtest_also_run_disabled_tests --gtest_filter=ShellHost.DISABLED_Run
// and VENDARO_SHELL_HOST set, and that test becomes this program and exits with its code.
// Its dispatcher answers a few commands; what happens is appended to $VENDARO_SHELL_HOST_LOG.
//
//   VENDARO_SHELL_HOST_ARGS="a b"          the program's arguments
//   VENDARO_SHELL_HOST_LOG=<file>         one line per event ("setup", "quit", "event exit", ...)
//   VENDARO_SHELL_HOST_ASSETS=csp         serve a small test page set instead of the real page

#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "config/app_context.h"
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
  config.dispatch = [](shell::Request& request) {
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
