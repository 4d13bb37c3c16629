#pragma once

#include <sys/types.h>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/capture/capture.h"

namespace vendaro::input::capture {

inline constexpr std::chrono::milliseconds HOOK_WORKER_START_TIMEOUT{5000};
// How long engaging may go without the keyboard and mouse before control returns here.
inline constexpr std::chrono::milliseconds GRAB_GIVE_UP{1000};

struct X11CaptureOptions {
  // The program to start as the worker; empty: this executable.
  std::string worker_path;
  std::vector<std::string> worker_args = {"--input-hook-worker"};
  std::chrono::milliseconds start_timeout = HOOK_WORKER_START_TIMEOUT;
  std::chrono::milliseconds grab_give_up = GRAB_GIVE_UP;
};

// Capture through a hook-worker child that watches the X display. The child is started and
// reaped by the thread "input-capture-hooks", which reads its records, calls the hooks and
// answers each event; the child dies with that thread.
class X11HookCapture final : public CaptureBackend {
 public:
  // Blocks until the worker reports or the start time-out passes. Errors:
  // "couldn't start the input hook worker: {}", "input hook worker didn't start",
  // "input hook worker exited: {}", "couldn't install input hooks: {}",
  // "Keyboard and mouse capture needs an X11 session (this session is {})".
  static tl::expected<std::unique_ptr<X11HookCapture>, std::string> start(
      CaptureHooks hooks, X11CaptureOptions options = {});

  ~X11HookCapture() override;
  std::string_view name() const override { return "X11"; }
  void stop() override;
  void controlling_changed(bool controlling) override;
  void set_hotkeys(const std::vector<std::vector<std::uint16_t>>& chords) override;
  bool failed() const override;

  // The worker's process id while it runs (for tests), or -1.
  pid_t worker_pid() const;

  struct Reader;

 private:
  X11HookCapture() = default;

  std::shared_ptr<Reader> reader_;
  std::thread thread_;
};

}  // namespace vendaro::input::capture
