#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/capture/capture.h"

namespace vendaro::testing {

// A capture back end that the test drives: it feeds events through the hooks it was given and
// records what the controller asked of it.
class FakeCapture final : public input::capture::CaptureBackend {
 public:
  struct Record {
    std::mutex mu;
    input::capture::CaptureHooks hooks;
    std::vector<bool> controlling;
    std::vector<std::vector<std::vector<std::uint16_t>>> hotkeys;
    bool stopped = false;
    bool failed = false;
    // Starting a new back end answers this error, when set.
    std::optional<std::string> start_error;
  };
  explicit FakeCapture(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  std::string_view name() const override { return "Fake"; }
  void stop() override {
    std::lock_guard l(r_->mu);
    r_->stopped = true;
  }
  void controlling_changed(bool on) override {
    std::lock_guard l(r_->mu);
    r_->controlling.push_back(on);
  }
  void set_hotkeys(const std::vector<std::vector<std::uint16_t>>& chords) override {
    std::lock_guard l(r_->mu);
    r_->hotkeys.push_back(chords);
  }
  bool failed() const override {
    std::lock_guard l(r_->mu);
    return r_->failed;
  }

 private:
  std::shared_ptr<Record> r_;
};

}  // namespace vendaro::testing
