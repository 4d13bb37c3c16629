#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/backend/backend.h"
#include "audio/backend/devices.h"
#include "audio/dsp/codec.h"
#include "audio/dsp/resample.h"
#include "audio/playout/hub_shared.h"

// Output mixers: one playback thread per output device in use, whose stream callback mixes one
// 10 ms frame of every inbound stream routed to that device with its receiver's volume.
namespace vendaro::audio {

inline constexpr std::chrono::milliseconds PLAYBACK_POLL{50};
// Mix steps between two statistics records (5 s of mixed audio).
inline constexpr std::uint64_t MIX_STATS_STEPS = 500;

// True when an output device id means the system default: absent, empty or "default".
bool is_default_output_id(const std::optional<std::string>& device_id);

// The state the output stream's data callback owns. Made fresh for every open of the stream.
struct MixerRenderState {
  MixerRenderState(std::string key, std::shared_ptr<HubShared> shared);

  std::string device_key;
  // Refilled at every mix step; room for every stream the hub admits.
  std::vector<std::pair<SharedPlayout, float>> routed;
  Frame mix{};
  std::shared_ptr<HubShared> hub;
  std::uint64_t mix_steps = 0;
  std::uint64_t lost_total = 0;
  std::uint64_t late_total = 0;
  std::uint64_t stalled_total = 0;
  // Set when the default-device follower reopened the stream: the first step resets every
  // routed stream's output measure and trims playing ones to their target.
  bool reset_pending = false;
  // 48 kHz stereo to the device's rate.
  LinearResampler resampler;
  DeviceLostFlag device_lost;
  std::uint16_t device_channels = 2;
};

// Sets the device resampler up for `device_rate` (0 counts as 1): step 48,000 / rate, pass-through
// exactly at 48 kHz.
void configure_device_resampler(LinearResampler& resampler, std::uint32_t device_rate);

// Fills one device buffer (interleaved, `state.device_channels` per frame), running as many mix
// steps as it needs. Runs on the backend's thread; allocates nothing once warmed up.
void render_output(std::span<float> buffer, MixerRenderState& state);

// The configuration an output stream is opened with: the best-scoring 32-bit float range
// (48 kHz inside it, two channels, the default channel count), at 48 kHz when the range holds
// it, else at the range's maximum. Errors: "Failed to get output config: {}", "Device has no F32
// output configs (default={})", "Unsupported output sample format {}  (need F32). Try another
// device.".
tl::expected<backend::StreamConfig, std::string> choose_output_config(
    const backend::Device& device);

// Opens and starts the output stream on `device` with `state` as its callback's own.
// Errors: those of choose_output_config, "Failed to build output stream: {}", "Failed to start
// output stream: {}".
tl::expected<StreamSlot, std::string> open_output_stream(const backend::DevicePtr& device,
                                                         MixerRenderState state,
                                                         const DeviceLostFlag& device_lost);

// One output device in use, with the receivers routed to it.
struct OutputMixer {
  std::uint64_t use_count = 0;
  StopFlag stop;
  std::thread thread;
};

// Starts the playback thread of `device_key` and waits until it has opened its device. The
// device is the system default (followed while it changes) when `device_id` is absent, empty or
// "default", else `resolve_output_device(device_id)`. Errors: the thread's, or "Playback thread
// exited before becoming ready".
tl::expected<OutputMixer, std::string> start_output_mixer(
    const std::string& device_key, const std::optional<std::string>& device_id,
    std::shared_ptr<HubShared> hub, backend::Host& host);

// Sets the stop flag and joins the playback thread, which closes its stream.
void stop_output_mixer(OutputMixer& mixer);

}  // namespace vendaro::audio
