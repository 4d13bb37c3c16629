#pragma once

// Playing tones into and recording from PulseAudio devices inside the test process, and the
// measures the audio tests judge by.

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

inline double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The amplitude of the component at `hz` in a block that holds whole cycles of it (Goertzel).
inline double tone_amplitude(std::span<const float> s, double hz) {
  const double w = 2 * M_PI * hz / SIGNAL_RATE, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : s) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
  return s.empty() ? 0 : 2 * std::sqrt(power) / static_cast<double>(s.size());
}

// The amplitude of what lies within 4 % of `hz` in one block: the energy of the Hann-windowed
// DFT bins of that band (and two bins either side, for the window's main lobe). A stream's drift
// correction may play it up to 3 % fast or 1 % slow for a while, even within one block, and the
// band still holds it all.
inline double band_amplitude(std::span<const float> s, double hz) {
  const std::size_t n = s.size();
  if (n == 0) return 0;
  std::vector<double> w(n);
  double w2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    w2 += w[i] * w[i];
  }
  const double bin = SIGNAL_RATE / static_cast<double>(n);
  const auto first = static_cast<long>(std::floor(hz * 0.96 / bin)) - 2;
  const auto last = static_cast<long>(std::ceil(hz * 1.04 / bin)) + 2;
  double band = 0;
  for (long k = std::max(1L, first); k <= last; ++k) {
    const double omega = 2 * M_PI * static_cast<double>(k) / static_cast<double>(n);
    const double coeff = 2 * std::cos(omega);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double s0 = s[i] * w[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    band += std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
  }
  return std::sqrt(4 * band / (static_cast<double>(n) * w2));
}

// The median band amplitude over 200 ms blocks, so a rare glitch cannot sway it.
inline double median_tone_amplitude(const std::vector<float>& s, double hz) {
  constexpr std::size_t BLOCK = 9600;
  std::vector<double> a;
  for (std::size_t at = 0; at + BLOCK <= s.size(); at += BLOCK) {
    a.push_back(band_amplitude(std::span<const float>(s).subspan(at, BLOCK), hz));
  }
  if (a.empty()) return 0;
  std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2), a.end());
  return a[a.size() / 2];
}

// The longest run of samples quieter than `floor`, in samples.
inline std::size_t longest_silence(std::span<const float> s, float floor = 1e-3f) {
  std::size_t best = 0, run = 0;
  for (float v : s) {
    run = std::fabs(v) < floor ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

}  // namespace vendaro::test
