#include "audio/backend/backend.h"

#include "audio/backend/pulse_host.h"

#include <fmt/format.h>
#include <atomic>

namespace vendaro::audio::backend {
namespace {

std::atomic<Host*>& override_slot() {
  static std::atomic<Host*> slot{nullptr};
  return slot;
}

// The one place that knows which backends exist; Linux has PulseAudio (also serving PipeWire
// through pipewire-pulse).
Host& platform_host() {
  static PulseHost host;
  return host;
}

}  // namespace

std::string_view to_string(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::F32:
      return "F32";
  }
  return "?";
}

std::string to_string(const StreamConfig& config) {
  std::string buffer =
      config.buffer_frames ? fmt::format("{} frames", *config.buffer_frames) : "default";
  return fmt::format("{} ch, {} Hz, {}, buffer {}", config.channels, config.sample_rate,
                     to_string(config.format), buffer);
}

Host& default_host() {
  if (Host* h = override_slot().load()) return *h;
  return platform_host();
}

ScopedDefaultHost::ScopedDefaultHost(Host& host) : previous_(override_slot().exchange(&host)) {}

ScopedDefaultHost::~ScopedDefaultHost() {
  override_slot().store(previous_);
}

}  // namespace vendaro::audio::backend
