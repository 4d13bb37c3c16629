#pragma once

// Measures of a recorded tone for the audio tests, benches and fuzzers: level, frequency,
// the amplitude at a frequency, gaps.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace vendaro::testing {

// The median of `values` (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// The root mean square of channel `channel` of interleaved `channels`-channel samples.
inline double rms(std::span<const float> samples, std::size_t channel = 0,
                  std::size_t channels = 1) {
  if (channels == 0 || channel >= channels) return 0;
  const std::size_t frames = samples.size() / channels;
  double sum = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = samples[i * channels + channel];
    sum += v * v;
  }
  return frames == 0 ? 0 : std::sqrt(sum / static_cast<double>(frames));
}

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
  const double peak = std::sqrt(2.0) * rms(samples, channel, channels);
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
  const double typical = median(periods);
  double kept = 0;
  for (double p : periods) {
    if (std::fabs(p - typical) <= typical / 10) {
      kept += p;
      ++out.periods;
    } else {
      ++out.glitches;
    }
  }
  out.hz = out.periods == 0 ? 0 : rate * static_cast<double>(out.periods) / kept;
  return out;
}

// The amplitude of the component at `hz` in mono `samples` (Goertzel): exact for a block that
// holds whole cycles of it.
inline double tone_amplitude(std::span<const float> samples, double hz, double rate = 48000.0) {
  if (samples.empty()) return 0;
  const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (float v : samples) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
  return 2 * std::sqrt(power) / static_cast<double>(samples.size());
}

// The share of the energy of mono `samples` that lies at `hz`: 1 for a pure tone over whole
// cycles.
inline double tone_share(std::span<const float> samples, double hz, double rate = 48000.0) {
  const double level = rms(samples);
  if (level == 0) return 0;
  const double a = tone_amplitude(samples, hz, rate);
  return a * a / (2 * level * level);
}

// The amplitude of what lies within 4 % of `hz` in mono `samples`: the energy of the
// Hann-windowed DFT bins of that band (and two bins either side, for the window's main lobe). A
// stream's drift correction may play it up to 3 % fast or 1 % slow for a while, even within one
// block, and the band still holds it all.
inline double band_amplitude(std::span<const float> samples, double hz, double rate = 48000.0) {
  const std::size_t n = samples.size();
  if (n == 0) return 0;
  std::vector<double> w(n);
  double w2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    w2 += w[i] * w[i];
  }
  const double bin = rate / static_cast<double>(n);
  const auto first = static_cast<long>(std::floor(hz * 0.96 / bin)) - 2;
  const auto last = static_cast<long>(std::ceil(hz * 1.04 / bin)) + 2;
  double band = 0;
  for (long k = std::max(1L, first); k <= last; ++k) {
    const double omega = 2 * M_PI * static_cast<double>(k) / static_cast<double>(n);
    const double coeff = 2 * std::cos(omega);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double s0 = samples[i] * w[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    band += std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
  }
  return std::sqrt(4 * band / (static_cast<double>(n) * w2));
}

// The median of `measure` over the whole blocks of `block` samples, so that a rare glitch (a
// loaded machine dropping a few milliseconds) cannot sway it; 0 without a whole block.
inline double median_over_blocks(std::span<const float> samples, std::size_t block,
                                 const std::function<double(std::span<const float>)>& measure) {
  std::vector<double> values;
  for (std::size_t at = 0; block > 0 && at + block <= samples.size(); at += block) {
    values.push_back(measure(samples.subspan(at, block)));
  }
  return median(std::move(values));
}

// The median band amplitude at `hz` over 200 ms blocks of mono `samples`.
inline double median_tone_amplitude(std::span<const float> samples, double hz,
                                    double rate = 48000.0) {
  return median_over_blocks(samples, static_cast<std::size_t>(rate / 5),
                            [&](std::span<const float> b) { return band_amplitude(b, hz, rate); });
}

// The whole blocks of `block` samples of mono `samples` in which every period of the tone came
// through intact (no glitch by measure_tone): a loaded machine may drop or repeat audio now and
// then, which spreads that block's energy over every frequency.
inline std::vector<std::span<const float>> intact_blocks(std::span<const float> samples,
                                                         std::size_t block, double rate = 48000.0) {
  std::vector<std::span<const float>> out;
  for (std::size_t at = 0; block > 0 && at + block <= samples.size(); at += block) {
    const auto b = samples.subspan(at, block);
    const ToneMeasure m = measure_tone(b, 0, 1, rate);
    if (m.periods > 0 && m.glitches == 0) out.push_back(b);
  }
  return out;
}

// The median band amplitude at `hz` over the given blocks.
inline double median_band_amplitude(const std::vector<std::span<const float>>& blocks, double hz,
                                    double rate = 48000.0) {
  std::vector<double> values;
  for (const auto& b : blocks) values.push_back(band_amplitude(b, hz, rate));
  return median(std::move(values));
}

// The longest run of samples quieter than `floor`, in samples.
inline std::size_t longest_silence(std::span<const float> samples, float floor = 1e-3f) {
  std::size_t best = 0, run = 0;
  for (float v : samples) {
    run = std::fabs(v) < floor ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

}  // namespace vendaro::testing
