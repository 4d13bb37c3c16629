#include "shell/headless/headless_shell.h"

#include <cstdio>

#include "core/thread_name.h"

namespace vendaro::shell {

HeadlessShell::HeadlessShell(ShellConfig config) : config_(std::move(config)) {
  dispatcher_ = std::thread([this] { dispatcher_loop(); });
}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(dispatch_mutex_);
    dispatch_stop_ = true;
  }
  dispatch_cv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
}

void HeadlessShell::dispatcher_loop() {
  core::set_thread_name("ipc-dispatch");
  std::unique_lock lock(dispatch_mutex_);
  for (;;) {
    dispatch_cv_.wait(lock, [this] { return dispatch_stop_ || !requests_.empty(); });
    if (requests_.empty()) return;
    Request request = std::move(requests_.front());
    requests_.pop_front();
    lock.unlock();
    deliver(config_, request);
    lock.lock();
  }
}

void HeadlessShell::invoke(Request request) {
  {
    std::lock_guard lock(dispatch_mutex_);
    if (dispatch_stop_) {
      request.reply.err("The application is shutting down");
      return;
    }
    requests_.push_back(std::move(request));
  }
  dispatch_cv_.notify_one();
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
  {
    std::lock_guard dl(dispatch_mutex_);
    dispatch_stop_ = true;
  }
  dispatch_cv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  return code;
}

}  // namespace vendaro::shell
