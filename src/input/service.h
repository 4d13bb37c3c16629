#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "input/capture/capture.h"
#include "input/capture/hook_worker.h"
#include "input/clipboard/peers.h"
#include "input/control/controlling_side.h"
#include "input/receive/receiver.h"
#include "input/settings/config.h"
#include "input/settings/store.h"
#include "input/wire/identity.h"

// The input service: the one owner of keyboard, mouse and clipboard sharing on this device. It
// ties the identity and the settings to the controlling side, the receiving side and clipboard
// sharing. Every operation runs with InputState locked, so one at a time. The rest of the
// program reaches the input module through this header only.
namespace vendaro::input {

// A controlling side that never runs: the stand-in while no capture is part of the build.
std::unique_ptr<ControllingSide> make_idle_controller(const ControllerContext& context);

struct ServiceOptions {
  ReceiverOptions receiver;
  // Unset: the idle stand-ins.
  std::function<std::shared_ptr<ClipboardPeers>()> make_clipboard;
  std::function<std::unique_ptr<ControllingSide>(const ControllerContext&)> make_controller;
};

// This build's own: clipboard sharing on the X clipboard, and the controlling side capturing
// through the hook worker.
ServiceOptions desktop_service_options();

// The whole hook-worker child process; answers its exit code. Inline, so that a program calling
// only this links nothing else of the module.
inline int run_hook_worker() {
  return capture::run_x11_hook_worker();
}

class InputService {
 public:
  // Loads or makes the identity (its error is the service's: nothing else is made), loads
  // input.json, logs the fingerprint. Nothing runs until apply_settings.
  static tl::expected<std::unique_ptr<InputService>, std::string> create(
      const std::filesystem::path& config_dir, std::string device_name, AddressResolver resolver,
      AdvertSink advert, ServiceOptions options = {});
  ~InputService();
  InputService(const InputService&) = delete;
  InputService& operator=(const InputService&) = delete;

  // Starts or stops each side and clipboard sharing as the stored settings say.
  void apply_settings();
  // InputStatus as compact JSON.
  std::string status() const;
  // Normalises and stores what the page sends (trust list and portal token stay as stored;
  // each target's fingerprint and confirmation settle against the stored targets), saves,
  // applies, and answers what is stored.
  InputSettings set_settings(InputSettings incoming);
  // Removes the trusted hosts with this fingerprint and drops their connections. Error: the
  // failed save ("Failed to write input settings: {}"), after which the host is gone from
  // memory and disconnected but would be trusted again after a restart.
  tl::expected<void, std::string> forget_host(std::string_view fingerprint);
  // New capture and injection back ends for the sides that run.
  void retry_backends();
  // As ControllingSide's.
  tl::expected<void, std::string> set_active_target(const std::optional<std::string>& id);
  tl::expected<void, std::string> confirm_target(const std::string& id, std::uint32_t code,
                                                 bool matches);
  void forward_ui_event(const capture::CaptureEvent& event);
  void forward_ui_text(std::string text);
  // The input step of shutting down: controlling side, receiving side, clipboard sharing; and
  // settings whose last save failed are saved again.
  void shutdown();

  const std::string& device_name() const { return device_name_; }
  std::string fingerprint() const { return identity_.fingerprint(); }
  const DeviceIdentity& identity() const { return identity_; }
  InputSettingsStore& settings() { return *settings_; }
  InputReceiver& receiver() { return *receiver_; }
  ControllingSide& controller() { return *controller_; }
  ClipboardPeers& clipboard() { return *clipboard_; }

 private:
  InputService() = default;
  std::string device_name_;
  DeviceIdentity identity_;
  std::shared_ptr<InputSettingsStore> settings_;
  std::shared_ptr<ClipboardPeers> clipboard_;
  std::unique_ptr<ControllingSide> controller_;
  std::unique_ptr<InputReceiver> receiver_;
};

// The stored targets after the page's: fingerprints kept where none is sent, and confirmed only
// where a confirmed stored target of that id has the same fingerprint, byte for byte.
std::vector<InputTarget> merge_target_updates(const std::vector<InputTarget>& incoming,
                                              const std::vector<InputTarget>& stored);

}  // namespace vendaro::input
