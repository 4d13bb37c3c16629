#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "shell/request_queue.h"
#include "shell/shell.h"

namespace vendaro::shell {

// A shell without a window: the event loop, the setup step and the dispatcher, for tests and
// the test host. Requests given to `invoke` are dispatched one at a time in arrival order on a
// dispatcher thread, as the window's bridge does.
class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(ShellConfig config);
  ~HeadlessShell() override;

  int run() override;
  void request_exit(int code) override;
  void show_main_window() override { visible_ = true; }
  void hide_main_window() override { visible_ = false; }
  bool main_window_visible() const override { return visible_; }
  void post(std::function<void()> fn) override;

  // Queues a request for the dispatcher thread. Any thread.
  void invoke(Request request);
  // The tray's "Quit", as a user would pick it.
  void quit_from_tray();
  // True once the setup step has run.
  bool ready() const { return ready_; }

 private:
  ShellConfig config_;
  std::atomic<bool> visible_{true};
  std::atomic<bool> ready_{false};

  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> posted_;
  bool exit_requested_ = false;
  int exit_code_ = 0;

  RequestQueue requests_;
};

}  // namespace vendaro::shell
