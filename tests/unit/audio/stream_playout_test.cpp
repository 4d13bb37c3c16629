#include "audio/playout/stream_playout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using TimePoint = StreamPlayout::TimePoint;

const TimePoint T0 = TimePoint(std::chrono::seconds(100));

TimePoint at(std::chrono::nanoseconds d) {
  return T0 + d;
}

// A stereo PCM packet whose samples name it: left = seq * 1000 + frame, right = -left.
std::vector<std::uint8_t> named_packet(std::uint32_t seq) {
  std::vector<float> s(FRAME_SAMPLES);
  for (std::size_t f = 0; f < PACKET_FRAMES; ++f) {
    s[2 * f] = static_cast<float>(seq % 1000) * 1000.0f + static_cast<float>(f);
    s[2 * f + 1] = -s[2 * f];
  }
  std::vector<std::uint8_t> out;
  pcm_bytes_from_samples(s, out);
  return out;
}

std::vector<std::uint8_t> level_packet(float v) {
  std::vector<std::uint8_t> out;
  pcm_bytes_from_samples(std::vector<float>(FRAME_SAMPLES, v), out);
  return out;
}

float left_of(std::uint32_t seq, std::size_t frame) {
  return static_cast<float>(seq % 1000) * 1000.0f + static_cast<float>(frame);
}

StreamPlayout pcm_playout() {
  return StreamPlayout(AudioDecoder::without_opus());
}

// Pushes packets at a steady 10 ms pace from `first` to `last` inclusive.
void push_steady(StreamPlayout& p, std::uint32_t first, std::uint32_t last) {
  for (std::uint32_t s = first;; ++s) {
    p.push_packet(s, PayloadKind::PcmStereo, named_packet(s), at(10ms * s));
    if (s == last) break;
  }
}

TEST(StreamPlayout, QuietTrackersStartAtTwoPacketsAndRunOneFrameBehind) {
  auto p = pcm_playout();
  EXPECT_EQ(p.target_packets(), 2u);
  p.push_packet(0, PayloadKind::PcmStereo, named_packet(0), at(0ms));
  EXPECT_FALSE(p.playing());
  p.push_packet(1, PayloadKind::PcmStereo, named_packet(1), at(10ms));
  ASSERT_TRUE(p.playing());
  EXPECT_EQ(p.cursor(), 0u);

  const Frame& f = p.pull_frame(at(12ms));
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[1], 0.0f);
  for (std::size_t i = 1; i < PACKET_FRAMES; ++i) {
    EXPECT_EQ(f[2 * i], left_of(0, i - 1));
    EXPECT_EQ(f[2 * i + 1], -left_of(0, i - 1));
  }
  const Frame& g = p.pull_frame(at(22ms));
  EXPECT_EQ(g[0], left_of(0, 479));
  EXPECT_EQ(g[2], left_of(1, 0));
  EXPECT_EQ(p.cursor(), 2u);
  EXPECT_EQ(p.latency_ms(), 20u);
}

TEST(StreamPlayout, PullWhileBufferingIsSilentAndChangesNothing) {
  auto p = pcm_playout();
  p.push_packet(0, PayloadKind::PcmStereo, named_packet(0), at(0ms));
  const Frame& f = p.pull_frame(at(5ms));
  for (float x : f) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(p.pull_count(), 0u);
  EXPECT_EQ(p.queued_packets(), 1u);
  EXPECT_FALSE(p.output_tracker().last_time);
}

TEST(StreamPlayout, LatePacketsAreCountedAndDropped) {
  auto p = pcm_playout();
  push_steady(p, 10, 12);
  ASSERT_EQ(p.cursor(), 10u);
  p.pull_frame(at(120ms));  // plays 10
  ASSERT_EQ(p.cursor(), 11u);
  const std::size_t queued = p.queued_packets();
  p.push_packet(10, PayloadKind::PcmStereo, named_packet(10), at(125ms));
  EXPECT_EQ(p.queued_packets(), queued);
  p.push_packet(11, PayloadKind::PcmStereo, named_packet(11), at(126ms));  // equal to cursor
  EXPECT_EQ(p.queued_packets(), queued);  // replaces the queued copy
  auto c = p.take_counters();
  EXPECT_EQ(c.late, 1u);
  EXPECT_EQ(c.lost, 0u);
  EXPECT_EQ(p.take_counters().late, 0u);
}

TEST(StreamPlayout, DuplicateReplacesWithoutCounting) {
  auto p = pcm_playout();
  p.push_packet(5, PayloadKind::PcmStereo, named_packet(5), at(0ms));
  p.push_packet(5, PayloadKind::PcmStereo, level_packet(0.25f), at(1ms));
  EXPECT_EQ(p.queued_packets(), 1u);
  p.push_packet(6, PayloadKind::PcmStereo, named_packet(6), at(10ms));
  p.pull_frame(at(11ms));
  const Frame& f = p.pull_frame(at(21ms));
  EXPECT_EQ(f[0], 0.25f);  // the last frame of the replacing copy
  auto c = p.take_counters();
  EXPECT_EQ(c.lost + c.late + c.stalled, 0u);
}

TEST(StreamPlayout, SequenceNumbersWrap) {
  EXPECT_TRUE(sequence_behind(0xFFFFFFFFu, 0));
  EXPECT_FALSE(sequence_behind(0, 0xFFFFFFFFu));
  EXPECT_FALSE(sequence_behind(7, 7));

  auto p = pcm_playout();
  for (std::uint32_t s : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}) {
    p.push_packet(s, PayloadKind::PcmStereo, named_packet(s % 7), at(0ms));
  }
  EXPECT_EQ(p.find_oldest(1), 0xFFFFFFFEu);
  EXPECT_EQ(p.cursor(), 0xFFFFFFFEu);
  for (int i = 0; i < 3; ++i) p.pull_frame(at(10ms * i));
  EXPECT_EQ(p.cursor(), 1u);
  EXPECT_EQ(p.take_counters().lost, 0u);
}

TEST(StreamPlayout, FindOldestOfEmptyQueueIsNone) {
  auto p = pcm_playout();
  EXPECT_FALSE(p.find_oldest(0));
}

TEST(StreamPlayout, WithoutPullsThe101stPacketTrimsToTarget) {
  auto p = pcm_playout();
  push_steady(p, 0, 99);
  EXPECT_EQ(p.queued_packets(), 100u);
  EXPECT_EQ(p.cursor(), 0u);
  push_steady(p, 100, 100);
  EXPECT_EQ(p.queued_packets(), p.target_packets());
  EXPECT_EQ(p.take_counters().lost, 101u - p.target_packets());
  EXPECT_EQ(p.cursor(), 101u - p.target_packets());
}

TEST(StreamPlayout, SingleMissingPacketIsConcealedOnce) {
  auto p = pcm_playout();
  for (std::uint32_t s = 0; s < 10; ++s) {
    if (s != 4) p.push_packet(s, PayloadKind::PcmStereo, named_packet(s), at(10ms * s));
  }
  std::vector<float> lefts;
  for (int i = 0; i < 6; ++i) {
    const Frame& f = p.pull_frame(at(100ms + 10ms * i));
    lefts.push_back(f[200]);
  }
  EXPECT_EQ(p.take_counters().lost, 1u);
  EXPECT_EQ(lefts[3], left_of(3, 99));
  EXPECT_EQ(lefts[4], left_of(3, 99) * 0.7f);  // the faded copy of packet 3
  EXPECT_EQ(lefts[5], left_of(5, 99));
  EXPECT_EQ(p.cursor(), 6u);
}

TEST(StreamPlayout, AfterEmptyPullsTheCursorJumpsThenConceals) {
  auto p = pcm_playout();
  push_steady(p, 0, 1);
  p.pull_frame(at(20ms));
  p.pull_frame(at(30ms));
  ASSERT_EQ(p.cursor(), 2u);
  for (int i = 0; i < 5; ++i) p.pull_frame(at(40ms + 10ms * i));
  auto stalls = p.take_counters();
  EXPECT_EQ(stalls.stalled, 5u);
  EXPECT_EQ(p.cursor(), 2u);

  for (std::uint32_t s = 10; s < 14; ++s) {
    p.push_packet(s, PayloadKind::PcmStereo, named_packet(s), at(90ms + 1ms * s));
  }
  p.pull_frame(at(110ms));
  EXPECT_EQ(p.take_counters().lost, 6u);  // a jump of 5, then one concealment
  EXPECT_EQ(p.cursor(), 8u);
  p.pull_frame(at(120ms));
  p.pull_frame(at(130ms));
  EXPECT_EQ(p.take_counters().lost, 2u);
  EXPECT_EQ(p.cursor(), 10u);
  const Frame& f = p.pull_frame(at(140ms));
  EXPECT_EQ(f[2], left_of(10, 0));
  EXPECT_EQ(p.take_counters().lost, 0u);
}

std::size_t empty_pulls_until_reset(StreamPlayout& p, std::chrono::nanoseconds start) {
  for (std::size_t n = 1; n < 200; ++n) {
    p.pull_frame(at(start + 10ms * n));
    if (!p.playing()) return n;
  }
  return 0;
}

TEST(StreamPlayout, LongStallResetsAfterMaxOf10AndTwiceTheTarget) {
  {
    auto p = pcm_playout();
    push_steady(p, 0, 1);
    p.pull_frame(at(20ms));
    p.pull_frame(at(30ms));
    ASSERT_EQ(p.target_packets(), 2u);
    EXPECT_EQ(empty_pulls_until_reset(p, 30ms), 11u);
    EXPECT_EQ(p.cursor(), 2u);  // kept through the reset
    EXPECT_EQ(p.drift_ratio(), 1.0);
  }
  {
    auto p = pcm_playout();
    push_steady(p, 0, 2);
    // One packet 60 ms late lifts the arrival peak to about 60 ms: a target of 8.
    p.push_packet(3, PayloadKind::PcmStereo, named_packet(3), at(90ms));
    ASSERT_EQ(p.target_packets(), 8u);
    ASSERT_TRUE(p.playing());
    for (int i = 0; i < 4; ++i) p.pull_frame(at(100ms + 10ms * i));
    ASSERT_EQ(p.queued_packets(), 0u);
    ASSERT_EQ(p.target_packets(), 8u);
    EXPECT_EQ(empty_pulls_until_reset(p, 130ms), 17u);
  }
}

TEST(StreamPlayout, AfterResetPlayResumesAtTargetAndOldPacketsAreLate) {
  auto p = pcm_playout();
  push_steady(p, 0, 1);
  p.pull_frame(at(20ms));
  p.pull_frame(at(30ms));
  ASSERT_EQ(empty_pulls_until_reset(p, 30ms), 11u);
  p.take_counters();
  // Arrivals resume more than a second later, so the arrival measure starts afresh.
  p.push_packet(1, PayloadKind::PcmStereo, named_packet(1), at(1200ms));
  EXPECT_EQ(p.take_counters().late, 1u);
  p.push_packet(2, PayloadKind::PcmStereo, named_packet(2), at(1200ms));
  EXPECT_FALSE(p.playing());
  p.push_packet(3, PayloadKind::PcmStereo, named_packet(3), at(1210ms));
  EXPECT_TRUE(p.playing());
  const Frame& f = p.pull_frame(at(1215ms));
  EXPECT_EQ(f[0], 0.0f);  // the resampler started over
  EXPECT_EQ(f[2], left_of(2, 0));
}

TEST(StreamPlayout, StoppedPcmStreamFadesByPointSeven) {
  auto p = pcm_playout();
  p.push_packet(0, PayloadKind::PcmStereo, level_packet(0.5f), at(0ms));
  p.push_packet(1, PayloadKind::PcmStereo, level_packet(0.5f), at(10ms));
  p.pull_frame(at(20ms));
  p.pull_frame(at(30ms));
  float level = 0.5f;
  for (int i = 0; i < 10; ++i) {
    level *= 0.7f;
    const Frame& f = p.pull_frame(at(40ms + 10ms * i));
    EXPECT_EQ(f[2], level) << i;
    EXPECT_EQ(f[959], level) << i;
  }
  p.pull_frame(at(140ms));  // the 11th empty pull resets
  EXPECT_FALSE(p.playing());
}

TEST(StreamPlayout, OpusLossIsConcealedByTheDecoder) {
  AudioEncoder enc(2);
  StreamPlayout p;
  std::vector<float> pcm(FRAME_SAMPLES);
  for (std::uint32_t s = 0; s < 8; ++s) {
    for (std::size_t i = 0; i < PACKET_FRAMES; ++i) {
      auto v = static_cast<float>(
          0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(s * 480 + i) / 48000));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    auto e = enc.encode(pcm);
    ASSERT_EQ(e.kind, PayloadKind::Opus);
    if (s != 5) p.push_packet(s, e.kind, e.payload, at(10ms * s));
  }
  double concealed_energy = 0;
  for (int i = 0; i < 7; ++i) {
    const Frame& f = p.pull_frame(at(100ms + 10ms * i));
    if (i == 5) {
      for (float x : f) concealed_energy += static_cast<double>(x) * x;
    }
  }
  EXPECT_EQ(p.take_counters().lost, 1u);
  EXPECT_GT(concealed_energy, 1.0);
}

TEST(StreamPlayout, TrimWhilePlayingMovesCursorToOldestLeft) {
  auto p = pcm_playout();
  push_steady(p, 0, 5);
  ASSERT_EQ(p.cursor(), 0u);
  p.trim_to_target(0);
  EXPECT_EQ(p.queued_packets(), 2u);
  EXPECT_EQ(p.cursor(), 4u);
  EXPECT_EQ(p.take_counters().lost, 4u);
}

TEST(StreamPlayout, TrimOfAnEmptyQueueKeepsTheCursor) {
  auto p = pcm_playout();
  push_steady(p, 0, 1);
  p.pull_frame(at(20ms));
  p.pull_frame(at(30ms));
  ASSERT_EQ(p.queued_packets(), 0u);
  p.trim_to_target(*p.cursor());
  ASSERT_EQ(p.cursor(), 2u);
  // The stream still plays what arrives next.
  push_steady(p, 2, 3);
  const Frame& f = p.pull_frame(at(45ms));
  EXPECT_EQ(f[2], left_of(2, 0));
}

TEST(StreamPlayout, ResetOutputTrackerForgetsTheLastPull) {
  auto p = pcm_playout();
  push_steady(p, 0, 3);
  p.pull_frame(at(40ms));
  ASSERT_TRUE(p.output_tracker().last_time);
  p.reset_output_tracker();
  EXPECT_FALSE(p.output_tracker().last_time);
}

TEST(StreamPlayout, DepthWindowsSetTheDriftRatio) {
  struct Case {
    const char* name;
    int queued_before_pull;  // packets kept in the queue at every pull
    double ratio;
  } cases[] = {
      {"one packet dips under 720 frames", 1, 0.99}, {"two packets keep 1.0", 2, 1.0},
      {"four packets keep 1.0 at target 2", 4, 1.0}, {"five packets ask for 1.01", 5, 1.01},
      {"seven packets ask for 1.03", 7, 1.03},
  };
  for (const auto& c : cases) {
    auto p = pcm_playout();
    // Packets keep a perfect 10 ms pace and pulls too, so the target stays at 2.
    std::uint32_t next = 0;
    auto push_one = [&] {
      p.push_packet(next, PayloadKind::PcmStereo, named_packet(next), at(10ms * next));
      ++next;
    };
    push_one();
    push_one();
    for (int i = 0; i < 50; ++i) {
      while (static_cast<int>(p.queued_packets()) < c.queued_before_pull) push_one();
      p.pull_frame(at(5ms + 10ms * i));
      if (i < 49) {
        EXPECT_EQ(p.drift_ratio(), 1.0) << c.name;
      }
    }
    EXPECT_EQ(p.target_packets(), 2u) << c.name;
    EXPECT_EQ(p.drift_ratio(), c.ratio) << c.name;
  }
}

TEST(StreamPlayout, BackAtRatioOneSamplesAreExactCopiesAgain) {
  auto p = pcm_playout();
  std::uint32_t next = 0;
  auto push_one = [&] {
    p.push_packet(next, PayloadKind::PcmStereo, named_packet(next), at(10ms * next));
    ++next;
  };
  // A deep queue for the first window asks for a faster ratio, then a steady one for 1.0.
  while (next < 8) push_one();
  bool saw_faster = false;
  for (int pull = 1; pull <= 200; ++pull) {
    while (p.queued_packets() < 2) push_one();
    const Frame& f = p.pull_frame(at(75ms + 10ms * pull));
    saw_faster |= p.drift_ratio() > 1.0;
    if (pull > 100 && p.drift_ratio() == 1.0) {
      for (std::size_t i = 0; i < FRAME_SAMPLES; i += 2) {
        ASSERT_EQ(f[i], std::round(f[i])) << "pull " << pull << " sample " << i;
      }
    }
  }
  EXPECT_TRUE(saw_faster);
  EXPECT_EQ(p.drift_ratio(), 1.0);
  EXPECT_EQ(p.take_counters().lost, 0u);
}

}  // namespace
}  // namespace vendaro::audio
