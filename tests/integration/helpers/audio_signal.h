#pragma once

// Playing tones into and recording from PulseAudio devices inside the test process (the
// measures the tests judge by are in support/tone.h).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/backend/backend.h"

namespace vendaro::test {

inline constexpr double SIGNAL_RATE = 48000;

// Records one device (a sink's loopback or a source) as stereo f32 at 48 kHz.
class Recorder {
 public:
  explicit Recorder(const audio::backend::DevicePtr& device) {
    audio::backend::StreamConfig config{2, 48000, audio::backend::SampleFormat::F32, 480};
    auto stream = device->build_input_stream(
        config,
        [this](std::span<const float> s) {
          std::lock_guard l(mutex_);
          samples_.insert(samples_.end(), s.begin(), s.end());
        },
        [](const audio::backend::StreamError&) {});
    if (!stream) throw std::runtime_error("recorder: " + stream.error());
    if (auto p = (*stream)->play(); !p) throw std::runtime_error("recorder: " + p.error());
    stream_ = std::move(*stream);
  }
  // The left channel of everything recorded so far.
  std::vector<float> left() const {
    std::lock_guard l(mutex_);
    std::vector<float> out;
    out.reserve(samples_.size() / 2);
    for (std::size_t i = 0; i + 1 < samples_.size(); i += 2) out.push_back(samples_[i]);
    return out;
  }
  void clear() {
    std::lock_guard l(mutex_);
    samples_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::unique_ptr<audio::backend::Stream> stream_;
};

// Plays a sine into an output device (both channels) until destroyed.
class TonePlayer {
 public:
  TonePlayer(const audio::backend::DevicePtr& device, double hz, float amplitude)
      : hz_(hz), amplitude_(amplitude) {
    audio::backend::StreamConfig config{2, 48000, audio::backend::SampleFormat::F32, 480};
    auto stream = device->build_output_stream(
        config,
        [this](std::span<float> out) {
          for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
            const float v = amplitude_ * static_cast<float>(std::sin(phase_));
            phase_ += 2 * M_PI * hz_ / SIGNAL_RATE;
            if (phase_ > 2 * M_PI) phase_ -= 2 * M_PI;
            out[i] = v;
            out[i + 1] = v;
          }
        },
        [](const audio::backend::StreamError&) {});
    if (!stream) throw std::runtime_error("tone: " + stream.error());
    if (auto p = (*stream)->play(); !p) throw std::runtime_error("tone: " + p.error());
    stream_ = std::move(*stream);
  }

 private:
  double hz_;
  float amplitude_;
  double phase_ = 0;
  std::unique_ptr<audio::backend::Stream> stream_;
};

inline std::vector<float> last_seconds(const std::vector<float>& s, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * SIGNAL_RATE);
  return {s.end() - static_cast<std::ptrdiff_t>(std::min(n, s.size())), s.end()};
}

}  // namespace vendaro::test
