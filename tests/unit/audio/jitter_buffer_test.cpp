#include "audio/playout/jitter_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using TimePoint = core::Clock::TimePoint;

const TimePoint T0 = TimePoint(std::chrono::seconds(100));

TimePoint at(std::chrono::nanoseconds d) {
  return T0 + d;
}

TEST(DriftRatio, ThresholdsAreExact) {
  struct Case {
    std::uint64_t min, max, target;
    double ratio;
  } cases[] = {
      {719, 719, 2, 0.99},
      {720, 720, 2, 1.0},
      {720, 1920, 2, 1.0},
      {720, 1921, 2, 1.01},
      {720, 2880, 2, 1.01},
      {720, 2881, 2, 1.03},
      {720, 480 * 8 + 960, 8, 1.0},
      {720, 480 * 8 + 961, 8, 1.01},
      {720, 480 * 10 + 1200, 10, 1.0},
      {720, 480 * 10 + 1201, 10, 1.01},
      {719, 100'000, 10, 0.99},
      {720, 960 * 11 + 1, 10, 1.03},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_drift_ratio(c.min, c.max, c.target), c.ratio)
        << c.min << " " << c.max << " " << c.target;
  }
}

TEST(TargetDepth, FromPeaks) {
  EXPECT_EQ(target_packets_for(3.0, 2.0), 3u);
  EXPECT_EQ(target_packets_for(0.0, 0.0), 2u);
  EXPECT_EQ(target_packets_for(4.99, 0.0), 2u);
  EXPECT_EQ(target_packets_for(5.0, 0.0), 3u);  // halves away from zero
  EXPECT_EQ(target_packets_for(1000.0, 0.0), 50u);
  EXPECT_EQ(target_packets_for(-100.0, 0.0), 2u);
  EXPECT_EQ(target_packets_for(std::numeric_limits<double>::quiet_NaN(), 0.0), 2u);
}

TEST(JitterTracker, MeasuresLateEventsAndRestartsAfterASecond) {
  JitterTracker t;
  t.update(0, at(0ms));
  EXPECT_EQ(t.deviation, 0.0);
  t.update(1, at(10ms));
  EXPECT_DOUBLE_EQ(t.deviation, 0.0);
  EXPECT_DOUBLE_EQ(t.floor, 0.0);
  t.update(2, at(35ms));
  EXPECT_DOUBLE_EQ(t.deviation, 15.0);
  EXPECT_DOUBLE_EQ(t.floor, 0.02);
  EXPECT_DOUBLE_EQ(t.peak, 14.98);
  t.update(3, at(36ms));  // early again
  EXPECT_DOUBLE_EQ(t.deviation, 6.0);
  EXPECT_DOUBLE_EQ(t.peak, 14.98 * 0.9986);
  // Time going backwards saturates at zero elapsed.
  t.update(4, at(20ms));
  EXPECT_DOUBLE_EQ(t.deviation, -4.0);
  EXPECT_DOUBLE_EQ(t.floor, -4.0);
  t.update(5, at(2s));
  EXPECT_EQ(t.deviation, 0.0);
  EXPECT_EQ(t.floor, 0.0);
  EXPECT_EQ(t.last_number, 5u);
}

TEST(JitterTracker, NumberWrapsAsSigned) {
  JitterTracker t;
  t.update(0xFFFFFFFFu, at(0ms));
  t.update(0, at(10ms));
  EXPECT_DOUBLE_EQ(t.deviation, 0.0);
}

}  // namespace
}  // namespace vendaro::audio
