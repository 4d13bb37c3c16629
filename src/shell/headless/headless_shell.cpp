#include "shell/headless/headless_shell.h"

#include <cstdio>

namespace vendaro::shell {

HeadlessShell::HeadlessShell(ShellConfig config) : config_(std::move(config)) {}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::invoke(Request request) {
  requests_.push(std::move(request), [this](Request& r) { deliver(config_, r); });
}

void HeadlessShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(loop_mutex_);
    posted_.push_back(std::move(fn));
  }
  loop_cv_.notify_all();
}

void HeadlessShell::request_exit(int code) {
  {
    std::lock_guard lock(loop_mutex_);
    if (!exit_requested_) exit_code_ = code;
    exit_requested_ = true;
  }
  loop_cv_.notify_all();
}

void HeadlessShell::quit_from_tray() {
  post([this] {
    if (config_.on_quit) config_.on_quit();
    request_exit(0);
  });
}

int HeadlessShell::run() {
  if (config_.start_early) config_.start_early();
  if (config_.setup) {
    auto r = config_.setup();
    if (!r) {
      std::fprintf(stderr, "error while running the application: %s\n", r.error().c_str());
      return 1;
    }
  }
  ready_ = true;
  std::unique_lock lock(loop_mutex_);
  for (;;) {
    loop_cv_.wait(lock, [this] { return exit_requested_ || !posted_.empty(); });
    while (!posted_.empty()) {
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
    if (exit_requested_ && posted_.empty()) break;
  }
  int code = exit_code_;
  lock.unlock();
  if (config_.on_event) {
    config_.on_event(RunEvent::ExitRequested);
    config_.on_event(RunEvent::Exit);
  }
  requests_.stop();
  return code;
}

}  // namespace vendaro::shell
