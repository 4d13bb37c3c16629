#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/clock.h"

namespace vendaro::audio {

inline constexpr std::uint64_t MIN_TARGET_PACKETS = 2;
inline constexpr std::uint64_t MAX_TARGET_PACKETS = 50;
// A push that makes the queue longer than this trims it to the target depth.
inline constexpr std::size_t MAX_QUEUED_PACKETS = 100;
// Pulls in one depth window (half a second of audio).
inline constexpr std::uint32_t DRIFT_WINDOW_PULLS = 50;
// Payloads longer than this cannot come from a datagram and are cut to it.
inline constexpr std::size_t MAX_QUEUED_PAYLOAD_BYTES = 8'162;

// How far `a` lies after `b` in wrap-around sequence order (negative when before). Inline: the
// playout calls both for every packet and queued entry.
inline std::int32_t sequence_distance(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}
// True when `a` comes before `b` in wrap-around sequence order.
inline bool sequence_behind(std::uint32_t a, std::uint32_t b) {
  return sequence_distance(a, b) < 0;
}

// Measures how irregular a stream of numbered events is (packets by sequence number, pulls by
// count) against one event every 10 ms; keeps no history.
struct JitterTracker {
  std::optional<core::Clock::TimePoint> last_time;
  std::uint32_t last_number = 0;
  double deviation = 0.0;  // ms
  double floor = 0.0;      // ms, lower envelope of deviation
  double peak = 0.0;       // ms, decaying maximum of deviation - floor

  void update(std::uint32_t number, core::Clock::TimePoint t);
};

// The target depth in packets for the two trackers' peaks (ms): 20 ms plus both peaks, clamped
// to 20..500 ms, in whole packets within 2..50.
std::uint64_t target_packets_for(double arrival_peak_ms, double output_peak_ms);

// The drift ratio a finished depth window asks for (depths in frames, target in packets).
double choose_drift_ratio(std::uint64_t window_min, std::uint64_t window_max,
                          std::uint64_t target_packets);

}  // namespace vendaro::audio
