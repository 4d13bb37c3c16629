#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "input/clipboard/content.h"

namespace vendaro::input::clipboard {

// The desktop clipboard as sharing sees it. Only the "clipboard" worker thread calls a backend;
// errors are user-facing sentences.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;

  // A counter that moves whenever another program changes the clipboard (our own writes do not
  // move it); none when the backend cannot tell.
  virtual std::optional<std::uint32_t> change_count() = 0;
  // The clipboard as shareable content. Copied files and images are looked at only when
  // `include_files_and_images` is set.
  virtual tl::expected<ClipboardRead, std::string> read(bool include_files_and_images) = 0;
  // Puts content on the clipboard (empty content clears it).
  virtual tl::expected<void, std::string> write(const ClipboardContent& content) = 0;

  // A descriptor that turns readable when serve() has work (other programs asking for what we
  // own), or -1 for a backend that never has any.
  virtual int event_fd() const { return -1; }
  // How soon serve() must run again even without events (a transfer's deadline), if ever.
  virtual std::optional<std::chrono::milliseconds> serve_within() const { return std::nullopt; }
  // Answers what other programs asked for; never blocks.
  virtual void serve() {}
  // Called once when sharing stops: content that came from a peer outlives us where the desktop
  // keeps clipboards alive. Bounded in time.
  virtual void hand_over() {}
};

// Makes the backend on the worker thread. `cancel_fd` turns readable when the worker must stop;
// every wait of the backend ends early then.
using ClipboardFactory =
    std::function<tl::expected<std::unique_ptr<ClipboardBackend>, std::string>(int cancel_fd)>;

}  // namespace vendaro::input::clipboard
