#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "input/capture/capture.h"
#include "input/clipboard/peers.h"
#include "input/settings/config.h"
#include "input/settings/store.h"
#include "input/wire/identity.h"

// What the input service holds of the controlling side: its interface, what it is made with, and
// this build's own.
namespace vendaro::input {

// The address of the discovered device that advertises a fingerprint; any thread.
using AddressResolver = std::function<std::optional<std::string>(std::string_view fingerprint)>;

// The controlling side as the service drives it: capture, hotkeys and one link per target.
class ControllingSide {
 public:
  virtual ~ControllingSide() = default;
  // host_enabled false stops it; otherwise hotkeys, pointer speed, targets and capture follow
  // the settings. Never fails: problems show in the status.
  virtual void apply_settings(const InputSettings& settings) = 0;
  // Control back here, capture stopped, every target link stopped. Any number of times.
  virtual void stop() = 0;
  // Drops the capture back end and its error; applies `settings` again when enabled, which
  // starts a new one.
  virtual void retry_capture(const InputSettings& settings) = 0;
  // ControllerStatus.
  virtual void write_status(core::json::Writer& w) const = 0;
  // Errors: "Enable “Control other devices” first", "That device is not connected",
  // "Controller poisoned".
  virtual tl::expected<void, std::string> set_active_target(
      const std::optional<std::string>& id) = 0;
  // Matching: the target stops waiting and is stored confirmed. Not matching: the target is
  // removed from the settings and its link stops; never an error then.
  virtual tl::expected<void, std::string> confirm_target(const std::string& id, std::uint32_t code,
                                                         bool matches) = 0;
  // Page input for the engaged target; dropped while none is engaged.
  virtual void forward_ui_event(const capture::CaptureEvent& event) = 0;
  virtual void forward_ui_text(std::string text) = 0;
  // Whether a host controls this machine now: what it injects must not be captured again.
  virtual void set_being_controlled(std::function<bool()> query) = 0;
};

// What a controlling side is made with.
struct ControllerContext {
  std::string device_name;
  DeviceIdentity identity;
  AddressResolver resolver;
  std::shared_ptr<InputSettingsStore> settings;
  std::shared_ptr<ClipboardPeers> clipboard;
};

// The controlling side of this build: capture through `start_capture`, links dialled with
// `dial_target`.
std::unique_ptr<ControllingSide> make_input_controller(
    const ControllerContext& context,
    std::function<
        tl::expected<std::unique_ptr<capture::CaptureBackend>, std::string>(capture::CaptureHooks)>
        start_capture);

}  // namespace vendaro::input
