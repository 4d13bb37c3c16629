#pragma once

#include "core/guarded.h"
#include "core/json.h"

#include <tl/expected.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vendaro::audio {

inline constexpr std::string_view VIRTUAL_MIC_DISPLAY_NAME = "Vendaro Virtual Microphone";
inline constexpr std::string_view VIRTUAL_MIC_UNSUPPORTED_TEXT =
    "Virtual microphone is not supported on this platform or build";
inline constexpr std::string_view SET_DEFAULT_INPUT_UNSUPPORTED_TEXT =
    "Setting default input device is not supported on this platform";

struct VirtualMicStatus {
  bool is_active = false;
  std::optional<std::string> sink_name;
  std::optional<std::string> source_name;
  std::string display_name;
  bool is_default = false;

  // {"is_active":..,"sink_name":..,"source_name":..,"display_name":..,"is_default":..}
  void serialize(core::json::Writer& w) const;
  std::string encode_json() const;
  bool operator==(const VirtualMicStatus&) const = default;
};

// The managed state behind the virtual-microphone commands. This platform has no virtual
// microphone, so every operation gives its fixed answer. Callers hold the state's lock.
class VirtualMicState {
 public:
  tl::expected<VirtualMicStatus, std::string> create();
  void destroy();
  VirtualMicStatus status() const;
  tl::expected<VirtualMicStatus, std::string> set_as_default();
  std::optional<std::string> device_id() const;

  bool active() const { return active_->load(); }
  // Shut-down clears it as destroy does.
  const std::shared_ptr<std::atomic<bool>>& active_flag() const { return active_; }

 private:
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
};

// Body of the one-shot start-up thread: tries to create the virtual microphone and logs why it
// cannot. A poisoned lock ends it silently.
void virtual_mic_startup_thread(core::Guarded<VirtualMicState>& state);

}  // namespace vendaro::audio
