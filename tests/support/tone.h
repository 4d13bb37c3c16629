#pragma once

// Measures of a recorded tone for the audio tests.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace vendaro::testing {

struct ToneMeasure {
  double hz = 0;             // from the periods that look like the tone; 0 for none
  std::size_t periods = 0;   // the periods that did
  std::size_t glitches = 0;  // periods off the tone's by more than a tenth: gaps, skips, clicks
};

// The frequency of a tone in channel `channel` of interleaved `channels`-channel samples.
// Crossings are counted with hysteresis (rising through zero after falling below a third of the
// tone's peak), so noise and small bumps near zero add none, and each period is timed between
// interpolated crossings. Periods far from the median one are counted apart as glitches rather
// than folded into the frequency: a capture that drops or repeats audio shows up there.
inline ToneMeasure measure_tone(std::span<const float> samples, std::size_t channel = 0,
                                std::size_t channels = 1, double rate = 48000.0) {
  ToneMeasure out;
  if (channels == 0 || channel >= channels) return out;
  const std::size_t frames = samples.size() / channels;
  auto at = [&](std::size_t i) { return samples[i * channels + channel]; };
  double sum = 0;
  for (std::size_t i = 0; i < frames; ++i) sum += static_cast<double>(at(i)) * at(i);
  const double peak = frames == 0 ? 0 : std::sqrt(2 * sum / static_cast<double>(frames));
  if (peak < 1e-4) return out;
  const double arm = -peak / 3;

  std::vector<double> crossings;
  bool armed = false;
  for (std::size_t i = 1; i < frames; ++i) {
    const double a = at(i - 1), b = at(i);
    if (b < arm) armed = true;
    if (armed && a <= 0 && b > 0) {
      crossings.push_back(static_cast<double>(i - 1) + a / (a - b));
      armed = false;
    }
  }
  if (crossings.size() < 2) return out;
  std::vector<double> periods(crossings.size() - 1);
  for (std::size_t i = 0; i + 1 < crossings.size(); ++i)
    periods[i] = crossings[i + 1] - crossings[i];
  std::vector<double> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const double median = sorted[sorted.size() / 2];
  double kept = 0;
  for (double p : periods) {
    if (std::fabs(p - median) <= median / 10) {
      kept += p;
      ++out.periods;
    } else {
      ++out.glitches;
    }
  }
  out.hz = out.periods == 0 ? 0 : rate * static_cast<double>(out.periods) / kept;
  return out;
}

}  // namespace vendaro::testing
