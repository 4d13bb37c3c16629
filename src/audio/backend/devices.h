#pragma once

#include "audio/backend/backend.h"
#include "core/clock.h"
#include "core/json.h"

#include <tl/expected.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro::audio {

// One entry of a device list. Ids are stored in settings.json, so their forms are fixed:
// "default", "input:<name>", "wasapi_loopback:<output name>", "output:<name>".
struct AudioDevice {
  std::string id;
  std::string name;
  bool is_loopback = false;

  static AudioDevice system_default();
  // {"id":..,"name":..,"is_loopback":..}
  void serialize(core::json::Writer& w) const;
  bool operator==(const AudioDevice&) const = default;
};

// A list as a compact JSON array, in list order.
std::string encode_device_list(const std::vector<AudioDevice>& devices);

inline constexpr std::string_view DEFAULT_DEVICE_ID = "default";

enum class DeviceKind { Input, Output };

// The default entry, then every capture device, then the loopback of every output device. A
// listing the backend refuses is left out. Never fails.
std::vector<AudioDevice> list_input_devices(backend::Host& host = backend::default_host());
// The default entry, then every output device except our own virtual one. Never fails.
std::vector<AudioDevice> list_output_devices(backend::Host& host = backend::default_host());

// "No default input device available" / "No output device available" when there is none.
tl::expected<backend::DevicePtr, std::string> default_audio_device(
    DeviceKind kind, backend::Host& host = backend::default_host());

// The part after the first ':' when the part before equals `kind_word` and the rest is not
// empty; else "Invalid {kind_word} device ID: {id}".
tl::expected<std::string, std::string> strip_device_id_prefix(std::string_view id,
                                                              std::string_view kind_word);

// First device whose readable name equals `name` exactly; else "Device not found: {name}".
tl::expected<backend::DevicePtr, std::string> find_device_by_name(
    const std::vector<backend::DevicePtr>& devices, std::string_view name);

struct ResolvedInput {
  backend::DevicePtr device;
  // The device is an output: capture what it plays.
  bool loopback = false;
};

// "input:<name>" or "wasapi_loopback:<name>"; "default" is not accepted here.
tl::expected<ResolvedInput, std::string> resolve_input_device(
    std::string_view id, backend::Host& host = backend::default_host());
// "output:<name>".
tl::expected<backend::DevicePtr, std::string> resolve_output_device(
    std::string_view id, backend::Host& host = backend::default_host());

// "{base} {n}" for the smallest n from 1 that no existing label equals.
std::string next_free_label(std::string_view base, const std::vector<std::string>& existing);

inline constexpr std::chrono::seconds DEFAULT_DEVICE_CHECK_INTERVAL{1};

using DeviceLostFlag = std::shared_ptr<std::atomic<bool>>;
using StreamSlot = std::unique_ptr<backend::Stream>;

// Follows the system default device for one stream. Lives on its owner's thread (the capture
// session or the playback thread); only `device_lost` is shared, with the stream's error
// callback.
struct DefaultDeviceWatch {
  DefaultDeviceWatch(DeviceKind kind, core::Clock& clock = core::system_clock(),
                     backend::Host& host = backend::default_host());

  // After a successful open on `device`.
  void remember_current(const backend::Device& device);

  std::optional<std::string> current_name;
  core::Clock::TimePoint last_switch;
  core::Clock::TimePoint next_check;
  DeviceLostFlag device_lost;
  DeviceKind kind;
  core::Clock& clock;
  backend::Host& host;
};

// The owner's own way to open its stream on a device, handing `device_lost` to the stream's
// error callback. Called by the follower with the old stream already closed, so it may take
// locks the old stream's callback took.
using ReopenStream = std::function<tl::expected<StreamSlot, std::string>(
    const backend::DevicePtr& device, const DeviceLostFlag& device_lost)>;

// One step of the follower; the owner calls it every 50 ms. Reopens on the default device when
// the stream's device was lost (at most once a second) or the default changed (checked once a
// second); a failed reopen leaves the slot empty and is retried at the next check.
void follow_default_device(DefaultDeviceWatch& watch, StreamSlot& slot, const ReopenStream& open);
void follow_default_input(DefaultDeviceWatch& watch, StreamSlot& slot, const ReopenStream& open);
void follow_default_output(DefaultDeviceWatch& watch, StreamSlot& slot, const ReopenStream& open);

}  // namespace vendaro::audio
