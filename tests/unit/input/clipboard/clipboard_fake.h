#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "input/clipboard/backend.h"
#include "input/clipboard/share.h"

namespace vendaro::testing {

using input::clipboard::ClipboardContent;
using input::clipboard::ClipboardRead;

// A desktop clipboard the test changes while the share's worker holds a backend on it.
struct FakeDesktop {
  std::mutex mutex;
  ClipboardRead content;
  std::uint32_t count = 0;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  std::optional<std::string> open_error;
  std::vector<ClipboardContent> writes;
  int reads = 0;
  int handed_over = 0;
  // While set, writes wait for it to clear (or for the stop).
  bool hold_writes = false;
  // While set, reads wait for it to clear; `in_held_read` tells that one does.
  bool hold_reads = false;
  bool in_held_read = false;
  // While set, reads wait for the stop, as a stalled owner would keep a read waiting.
  bool stall_reads = false;
  bool read_cancelled = false;
  bool in_stalled_read = false;
  // While set, each write leaves a request from another program waiting to be served, as the
  // round trips of a real write take in what the server sent meanwhile, with no wake-up to follow.
  bool requests_during_writes = false;
  int requests_waiting = 0;
  int requests_served = 0;
  std::condition_variable changed;

  void copy_text(const std::string& text) { copy({ClipboardRead::Kind::text, bytes(text)}); }
  void copy(ClipboardRead r) {
    std::lock_guard l(mutex);
    content = std::move(r);
    ++count;
  }
  static std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  int read_count() {
    std::lock_guard l(mutex);
    return reads;
  }
  std::vector<ClipboardContent> written() {
    std::lock_guard l(mutex);
    return writes;
  }
  int served() {
    std::lock_guard l(mutex);
    return requests_served;
  }
};

class FakeClipboard final : public input::clipboard::ClipboardBackend {
 public:
  FakeClipboard(std::shared_ptr<FakeDesktop> desktop, int cancel_fd)
      : desktop_(std::move(desktop)), cancel_fd_(cancel_fd) {}

  std::optional<std::uint32_t> change_count() override {
    std::lock_guard l(desktop_->mutex);
    return desktop_->count;
  }
  tl::expected<ClipboardRead, std::string> read(bool) override {
    bool stall;
    {
      std::lock_guard l(desktop_->mutex);
      stall = desktop_->stall_reads;
    }
    if (stall) {
      {
        std::lock_guard l(desktop_->mutex);
        desktop_->in_stalled_read = true;
      }
      pollfd p{cancel_fd_, POLLIN, 0};
      ::poll(&p, 1, 20000);
      std::lock_guard l(desktop_->mutex);
      desktop_->read_cancelled = (p.revents & POLLIN) != 0;
      ++desktop_->reads;
      return tl::unexpected(std::string("Stopped"));
    }
    std::unique_lock l(desktop_->mutex);
    desktop_->in_held_read = desktop_->hold_reads;
    desktop_->changed.wait(l, [&] { return !desktop_->hold_reads; });
    desktop_->in_held_read = false;
    ++desktop_->reads;
    if (desktop_->read_error) return tl::unexpected(*desktop_->read_error);
    return desktop_->content;
  }
  tl::expected<void, std::string> write(const ClipboardContent& c) override {
    std::unique_lock l(desktop_->mutex);
    desktop_->changed.wait(l, [&] { return !desktop_->hold_writes; });
    if (desktop_->write_error) return tl::unexpected(*desktop_->write_error);
    desktop_->writes.push_back(c);
    if (desktop_->requests_during_writes) ++desktop_->requests_waiting;
    desktop_->content = {c.kind == ClipboardContent::Kind::image  ? ClipboardRead::Kind::image
                         : c.kind == ClipboardContent::Kind::text ? ClipboardRead::Kind::text
                                                                  : ClipboardRead::Kind::empty,
                         c.bytes};
    return {};
  }
  void serve() override {
    std::lock_guard l(desktop_->mutex);
    desktop_->requests_served += std::exchange(desktop_->requests_waiting, 0);
  }
  void hand_over() override {
    std::lock_guard l(desktop_->mutex);
    ++desktop_->handed_over;
  }

 private:
  std::shared_ptr<FakeDesktop> desktop_;
  int cancel_fd_;
};

inline input::clipboard::ClipboardFactory fake_factory(std::shared_ptr<FakeDesktop> desktop) {
  return [desktop](int cancel_fd)
             -> tl::expected<std::unique_ptr<input::clipboard::ClipboardBackend>, std::string> {
    {
      std::lock_guard l(desktop->mutex);
      if (desktop->open_error) return tl::unexpected(*desktop->open_error);
    }
    return std::make_unique<FakeClipboard>(desktop, cancel_fd);
  };
}

// Records what the share hands to one peer.
class ChunkRecorder {
 public:
  input::clipboard::ClipboardSink sink() {
    return [this](const input::InputMessage& m) {
      std::lock_guard l(mutex_);
      if (accept_left_ == 0) return false;
      if (accept_left_ > 0) --accept_left_;
      if (auto* c = m.get_if<input::InputMessage::ClipboardChunk>()) chunks_.push_back(*c);
      return true;
    };
  }
  std::vector<input::InputMessage::ClipboardChunk> chunks() {
    std::lock_guard l(mutex_);
    return chunks_;
  }
  // Whole transfers received so far, in order (by transfer id change).
  std::vector<ClipboardContent> contents() {
    std::vector<ClipboardContent> out;
    std::optional<std::uint32_t> id;
    for (auto& c : chunks()) {
      if (!id || *id != c.id) {
        out.push_back({c.kind == 1   ? ClipboardContent::Kind::image
                       : c.total > 0 ? ClipboardContent::Kind::text
                                     : ClipboardContent::Kind::empty,
                       {}});
        id = c.id;
      }
      out.back().bytes.insert(out.back().bytes.end(), c.data.begin(), c.data.end());
    }
    return out;
  }
  void accept_only(int n) {
    std::lock_guard l(mutex_);
    accept_left_ = n;
  }

 private:
  std::mutex mutex_;
  std::vector<input::InputMessage::ClipboardChunk> chunks_;
  int accept_left_ = -1;
};

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vendaro::testing
