#include "audio/playout/mixer.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>

#include "audio/dsp/channels.h"
#include "core/log.h"
#include "core/thread_name.h"

namespace vendaro::audio {
namespace {

using backend::SampleFormat;
using backend::StreamConfig;

const std::shared_ptr<spdlog::logger>& log() {
  static auto l = core::logger("vendaro_lib::audio::receiver");
  return l;
}

// Room in the device resampler's output for a large callback at the highest rate without
// growing on the audio thread.
constexpr std::size_t DEVICE_RESAMPLER_ROOM = 2 * 8'192 + 8 * FRAME_SAMPLES;

struct ScoredRange {
  backend::ConfigRange range;
  int score = 0;
};

// One 10 ms mix step; false when no stream was pulled, so nothing was fed to the resampler.
bool mix_step(MixerRenderState& s) {
  s.routed.clear();
  {
    auto streams = s.hub->streams.lock();
    if (streams) {
      auto routes = s.hub->routes.lock();
      if (routes) {
        for (const auto& [id, entry] : **streams) {
          auto route = (*routes)->find(entry.destination_id);
          if (route != (*routes)->end() && route->second.device_key == s.device_key) {
            s.routed.emplace_back(entry.playout, route->second.volume);
          }
        }
      }
    }
  }

  const auto now = s.hub->clock.now();
  s.mix.fill(0.0f);
  bool pulled = false;
  std::uint32_t step_latency = 0;
  for (const auto& [shared, volume] : s.routed) {
    auto playout = shared->lock();
    if (!playout) continue;
    StreamPlayout& p = **playout;
    if (s.reset_pending) {
      p.reset_output_tracker();
      if (p.playing() && p.cursor()) p.trim_to_target(*p.cursor());
    }
    const auto counters = p.take_counters();
    s.lost_total += counters.lost;
    s.late_total += counters.late;
    s.stalled_total += counters.stalled;
    if (!p.playing()) continue;
    step_latency = std::max(step_latency, p.latency_ms());
    const Frame& frame = p.pull_frame(now);
    // A PCM payload carries raw floats from the peer: one that is not finite would spoil the
    // whole device's mix, so it adds nothing.
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
      if (std::isfinite(frame[i])) s.mix[i] += frame[i] * volume;
    }
    pulled = true;
  }
  s.reset_pending = false;
  if (!pulled) return false;

  s.hub->hub_latency_ms.store(step_latency);
  for (auto& x : s.mix) x = std::clamp(x, -1.0f, 1.0f);
  if (++s.mix_steps % MIX_STATS_STEPS == 0) {
    log()->info(
        "[RECEIVER] {}: last 5 s: {} packets lost, {} late, {} frames stalled, jitter target {} ms",
        s.device_key, std::exchange(s.lost_total, 0), std::exchange(s.late_total, 0),
        std::exchange(s.stalled_total, 0), step_latency);
  }
  s.resampler.process(s.mix);
  return true;
}

void playback_device_thread(std::promise<tl::expected<void, std::string>> reply,
                            std::string device_key, std::optional<std::string> device_id,
                            std::shared_ptr<HubShared> hub, StopFlag stop, backend::Host& host) {
  core::set_thread_name("rx-playback");
  std::optional<DefaultDeviceWatch> watch;
  backend::DevicePtr device;
  if (is_default_output_id(device_id)) {
    watch.emplace(DeviceKind::Output, hub->clock, host);
    auto found = default_audio_device(DeviceKind::Output, host);
    if (!found) return reply.set_value(tl::unexpected(found.error()));
    device = *found;
  } else {
    auto found = resolve_output_device(*device_id, host);
    if (!found) return reply.set_value(tl::unexpected(found.error()));
    device = *found;
  }

  DeviceLostFlag lost = watch ? watch->device_lost : std::make_shared<std::atomic<bool>>(false);
  auto opened = open_output_stream(device, MixerRenderState(device_key, hub), lost);
  if (!opened) return reply.set_value(tl::unexpected(opened.error()));
  StreamSlot slot = std::move(*opened);
  if (watch) watch->remember_current(*device);
  reply.set_value({});

  const ReopenStream reopen = [&](const backend::DevicePtr& d, const DeviceLostFlag& flag) {
    MixerRenderState state(device_key, hub);
    state.reset_pending = true;
    return open_output_stream(d, std::move(state), flag);
  };
  while (!stop->load()) {
    std::this_thread::sleep_for(PLAYBACK_POLL);
    if (watch && !stop->load()) follow_default_output(*watch, slot, reopen);
  }
  slot.reset();
}

}  // namespace

bool is_default_output_id(const std::optional<std::string>& device_id) {
  return !device_id || device_id->empty() || *device_id == DEFAULT_DEVICE_ID;
}

MixerRenderState::MixerRenderState(std::string key, std::shared_ptr<HubShared> shared)
    : device_key(std::move(key)), hub(std::move(shared)) {
  // The statistics record is written from the audio thread: make its logger here.
  (void)log();
  routed.reserve(hub->max_streams);
  resampler.channels = 2;
  resampler.output.reserve(DEVICE_RESAMPLER_ROOM);
  configure_device_resampler(resampler, AUDIO_SAMPLE_RATE);
}

void configure_device_resampler(LinearResampler& resampler, std::uint32_t device_rate) {
  const double rate = device_rate == 0 ? 1.0 : static_cast<double>(device_rate);
  resampler.channels = 2;
  resampler.step = static_cast<double>(AUDIO_SAMPLE_RATE) / rate;
  resampler.position = 0.0;
  resampler.previous_frame.assign(2, 0.0f);
  resampler.pass_through = resampler.step == 1.0;
  resampler.output.clear();
}

void render_output(std::span<float> buffer, MixerRenderState& state) {
  const unsigned channels = state.device_channels == 0 ? 1 : state.device_channels;
  const std::size_t frames = buffer.size() / channels;
  auto& out = state.resampler.output;
  while (out.size() < 2 * frames) {
    if (!mix_step(state)) break;
  }
  const std::size_t got = std::min(frames, out.size() / 2);
  spread_stereo_to_device(std::span<const float>(out.data(), 2 * got), buffer, channels);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got * channels), buffer.end(), 0.0f);
  state.resampler.consume(2 * got);
}

tl::expected<StreamConfig, std::string> choose_output_config(const backend::Device& device) {
  auto fallback = device.default_output_config();
  if (!fallback) return tl::unexpected("Failed to get output config: " + fallback.error());

  StreamConfig chosen = *fallback;
  chosen.buffer_frames.reset();
  auto ranges = device.supported_output_configs();
  if (ranges) {
    std::vector<ScoredRange> scored;
    for (const auto& r : *ranges) {
      if (r.format != SampleFormat::F32) continue;
      int score = 0;
      if (r.min_rate <= AUDIO_SAMPLE_RATE && AUDIO_SAMPLE_RATE <= r.max_rate) score += 100;
      if (r.channels == 2) score += 10;
      if (r.channels == 1) score += 5;
      if (r.channels == fallback->channels) score += 1;
      scored.push_back({r, score});
    }
    if (scored.empty()) {
      if (fallback->format != SampleFormat::F32) {
        return tl::unexpected(
            "Device has no F32 output configs (default=" + backend::to_string(*fallback) + ")");
      }
    } else {
      std::stable_sort(scored.begin(), scored.end(),
                       [](const auto& a, const auto& b) { return a.score > b.score; });
      const auto& best = scored.front().range;
      chosen.channels = best.channels;
      chosen.format = best.format;
      const bool holds_48k =
          best.min_rate <= AUDIO_SAMPLE_RATE && AUDIO_SAMPLE_RATE <= best.max_rate;
      chosen.sample_rate = holds_48k ? AUDIO_SAMPLE_RATE : best.max_rate;
    }
  }
  if (chosen.format != SampleFormat::F32) {
    return tl::unexpected("Unsupported output sample format " +
                          std::string(backend::to_string(chosen.format)) +
                          "  (need F32). Try another device.");
  }
  return chosen;
}

tl::expected<StreamSlot, std::string> open_output_stream(const backend::DevicePtr& device,
                                                         MixerRenderState state,
                                                         const DeviceLostFlag& device_lost) {
  auto config = choose_output_config(*device);
  if (!config) return tl::unexpected(config.error());
  configure_device_resampler(state.resampler, config->sample_rate);
  state.device_channels = config->channels;
  state.device_lost = device_lost;

  auto owned = std::make_shared<MixerRenderState>(std::move(state));
  auto on_playback_data = [owned](std::span<float> buffer) {
    if (owned->device_lost->load()) {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      return;
    }
    render_output(buffer, *owned);
  };
  auto on_playback_error = [device_lost](const backend::StreamError& e) {
    if (e.kind == backend::StreamErrorKind::DeviceNotAvailable) device_lost->store(true);
    log()->error("[RECEIVER] Output stream error: {}", e.message);
  };
  auto stream = device->build_output_stream(*config, on_playback_data, on_playback_error);
  if (!stream) return tl::unexpected("Failed to build output stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) {
    return tl::unexpected("Failed to start output stream: " + played.error());
  }
  return std::move(*stream);
}

tl::expected<OutputMixer, std::string> start_output_mixer(
    const std::string& device_key, const std::optional<std::string>& device_id,
    std::shared_ptr<HubShared> hub, backend::Host& host) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<tl::expected<void, std::string>> reply;
  auto ready = reply.get_future();
  auto body = [reply = std::move(reply), device_key, device_id, hub, stop, &host]() mutable {
    try {
      playback_device_thread(std::move(reply), device_key, device_id, hub, stop, host);
    } catch (const std::exception& e) {
      log()->error("[RECEIVER] Playback thread for {} failed: {}", device_key, e.what());
    }
  };
  std::thread thread;
  try {
    thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return tl::unexpected("Failed to start the playback thread: " + std::string(e.what()));
  }
  tl::expected<void, std::string> result;
  try {
    result = ready.get();
  } catch (const std::future_error&) {
    result = tl::unexpected(std::string("Playback thread exited before becoming ready"));
  }
  if (!result) {
    stop->store(true);
    thread.join();
    return tl::unexpected(result.error());
  }
  OutputMixer mixer;
  mixer.use_count = 1;
  mixer.stop = std::move(stop);
  mixer.thread = std::move(thread);
  return mixer;
}

void stop_output_mixer(OutputMixer& mixer) {
  if (mixer.stop) mixer.stop->store(true);
  if (mixer.thread.joinable()) mixer.thread.join();
}

}  // namespace vendaro::audio
