#pragma once

#include <tl/expected.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"
#include "input/capture/capture.h"
#include "input/clipboard/peers.h"
#include "input/control/link.h"
#include "input/control/shared.h"
#include "input/settings/config.h"

// The controller: keeps capture and one link worker per target running as the settings say, and
// answers the controlling side's part of the status.
namespace vendaro::input {

// Starts a capture back end with the hooks; an error is the user-facing text.
using CaptureStarter =
    std::function<tl::expected<std::unique_ptr<capture::CaptureBackend>, std::string>(
        capture::CaptureHooks)>;

// The controlling side as the input service holds it. Its calls run one at a time (under the
// service's state lock).
class InputController {
 public:
  InputController(std::shared_ptr<const LinkEnvironment> env, CaptureStarter start_capture,
                  std::shared_ptr<ClipboardPeers> clipboard = nullptr,
                  const core::Clock& clock = core::system_clock());
  ~InputController();

  void apply_settings(const InputSettings& settings);
  void stop();
  // Errors: "Enable “Control other devices” first", "That device is not connected",
  // "Controller poisoned".
  tl::expected<void, std::string> set_active_target(const std::optional<std::string>& id);
  // The user compared the pairing code of a target. Matching: the target stops waiting and is
  // stored confirmed (errors as ControllerShared::confirm_code). Not matching: the target is
  // removed from the settings and its link stops; never an error.
  tl::expected<void, std::string> confirm_target(const std::string& id, std::uint32_t code,
                                                 bool matches);
  // The capture half of retrying the back ends: drops capture and its error, then applies
  // `settings` again when enabled, which starts a new one.
  void retry_capture(const InputSettings& settings);
  // While a host controls this machine, XTest input passes uncaptured.
  void set_being_controlled(std::function<bool()> being_controlled);

  bool enabled() const { return enabled_; }
  std::shared_ptr<ControllerShared> shared() const { return shared_; }
  std::optional<std::string> capture_backend() const;
  std::optional<std::string> capture_error() const;
  // The ControllerStatus object.
  void write_status(core::json::Writer& w) const;
  std::string status_json() const;

 private:
  void start_capture();
  // Stops and drops the back end, keeping its error.
  void release_capture();
  // The same, and the error goes too.
  void drop_capture();

  std::shared_ptr<const LinkEnvironment> env_;
  CaptureStarter start_capture_;
  std::shared_ptr<ControllerShared> shared_;
  std::map<std::string, std::unique_ptr<TargetLink>> links_;
  std::unique_ptr<capture::CaptureBackend> capture_;
  // Written by the capture reader when capture ends by itself.
  std::shared_ptr<core::Guarded<std::optional<std::string>>> capture_error_;
  std::function<bool()> being_controlled_;
  bool enabled_ = false;
};

}  // namespace vendaro::input
