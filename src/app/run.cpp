#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "app/hook_worker.h"
#include "app/lifecycle.h"
#include "config/app_context.h"
#include "config/frontend_assets.h"
#include "core/log.h"
#include "shell/desktop.h"

namespace vendaro::app {
namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// Runs `fn` on a thread with an 8 MiB stack and joins it; a fault inside ends the process.
void run_on_big_stack(void (*fn)(void*), void* arg) {
  struct Call {
    void (*fn)(void*);
    void* arg;
    bool failed = false;
  } call{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE);
  pthread_t thread;
  int err = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        try {
          c->fn(c->arg);
        } catch (...) {
          c->failed = true;
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (call.failed) {
    std::fputs("building the application context panicked\n", stderr);
    std::exit(101);
  }
}

}  // namespace

int run(int argc, char** argv, Dispatcher dispatcher) {
  core::init_logging();
  std::vector<std::string> args(argv, argv + argc);
  if (has_flag(args, HOOK_WORKER_FLAG)) return run_input_hook_worker();
  shell::prepare_desktop_process();

  auto app = make_app(args);
  shell::ShellConfig config = make_shell_config(*app, dispatcher);

  // The built-in configuration and the page's files are prepared on a thread of their own.
  run_on_big_stack(
      [](void* arg) {
        static_cast<shell::ShellConfig*>(arg)->context = std::make_shared<const config::AppContext>(
            config::build_app_context(config::embedded_assets()));
      },
      &config);

  std::unique_ptr<shell::Shell> shell;
  try {
    shell = shell::make_desktop_shell(std::move(config));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.what());
    return 101;
  }
  if (!shell) return 0;  // handed over to the running instance
  app->set_shell(shell.get());
  int code = shell->run();
  app->set_shell(nullptr);
  return code;
}

}  // namespace vendaro::app
