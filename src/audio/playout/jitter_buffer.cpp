#include "audio/playout/jitter_buffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vendaro::audio {
void JitterTracker::update(std::uint32_t number, core::Clock::TimePoint t) {
  double d = 0.0;
  double new_floor = 0.0;
  bool restart = !last_time.has_value();
  std::chrono::nanoseconds elapsed{0};
  if (!restart) {
    elapsed = std::max(std::chrono::nanoseconds(t - *last_time), std::chrono::nanoseconds(0));
    restart = elapsed >= std::chrono::seconds(1);
  }
  if (!restart) {
    const long long ns = elapsed.count();
    const double secs = static_cast<double>(ns / 1'000'000'000);
    const double nanos = static_cast<double>(ns % 1'000'000'000);
    const double elapsed_ms = (secs + nanos / 1e9) * 1000.0;
    const auto steps = static_cast<double>(sequence_distance(number, last_number));
    d = deviation + elapsed_ms - 10.0 * steps;
    new_floor = std::isnan(d) ? floor + 0.02 : std::min(floor + 0.02, d);
  }
  const double rise = d - new_floor;
  peak = std::isnan(rise) ? peak * 0.9986 : std::max(peak * 0.9986, rise);
  last_time = t;
  last_number = number;
  deviation = d;
  floor = new_floor;
}

std::uint64_t target_packets_for(double arrival_peak_ms, double output_peak_ms) {
  double s = 20.0 + arrival_peak_ms + output_peak_ms;
  if (std::isnan(s)) return MIN_TARGET_PACKETS;
  s = std::clamp(s, 20.0, 500.0);
  const double packets = std::round(s / 10.0);
  return std::clamp(static_cast<std::uint64_t>(packets), MIN_TARGET_PACKETS, MAX_TARGET_PACKETS);
}

double choose_drift_ratio(std::uint64_t window_min, std::uint64_t window_max,
                          std::uint64_t target_packets) {
  const std::uint64_t t = target_packets;
  if (window_min < 720) return 0.99;
  if (window_max > 960 * (t + 1)) return 1.03;
  if (window_max > 480 * t + std::max<std::uint64_t>(120 * t, 960)) return 1.01;
  return 1.0;
}

}  // namespace vendaro::audio
