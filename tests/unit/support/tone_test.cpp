#include "support/tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace vendaro::testing {
namespace {

// One second of a 1000 Hz tone at 0.5, mono at 48 kHz, with `mar` applied to it.
std::vector<float> tone(const std::function<void(std::vector<float>&)>& mar) {
  std::vector<float> s(48000);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000));
  mar(s);
  return s;
}

TEST(MeasureTone, FindsTheToneAndCountsGlitchesApart) {
  struct Case {
    std::string name;
    std::function<void(std::vector<float>&)> mar;
    std::size_t min_glitches, max_glitches;
  };
  const std::vector<Case> cases = {
      {"clean", [](std::vector<float>&) {}, 0, 0},
      // A dropout that leaves low noise flickering around zero for 20 ms.
      {"noisy gap",
       [](std::vector<float>& s) {
         for (std::size_t i = 20000; i < 20960; ++i) s[i] = (i % 2 ? 1e-3f : -1e-3f);
       },
       1, 2},
      // A skip: 10.5 periods of audio lost without a gap.
      {"skip", [](std::vector<float>& s) { s.erase(s.begin() + 10000, s.begin() + 10504); }, 1, 1},
      // Small bumps at each crossing, as a codec's ripple makes.
      {"ripple",
       [](std::vector<float>& s) {
         for (std::size_t i = 0; i < s.size(); ++i)
           s[i] += 0.02f * static_cast<float>(
                               std::sin(2 * M_PI * 11000.0 * static_cast<double>(i) / 48000));
       },
       0, 0},
  };
  for (const auto& c : cases) {
    const auto s = tone(c.mar);
    const ToneMeasure m = measure_tone(s);
    EXPECT_NEAR(m.hz, 1000.0, 1.0) << c.name;
    EXPECT_GE(m.glitches, c.min_glitches) << c.name;
    EXPECT_LE(m.glitches, c.max_glitches) << c.name;
    EXPECT_GT(m.periods, 900u) << c.name;
  }
}

TEST(MeasureTone, ReadsOneChannelOfInterleavedStereo) {
  std::vector<float> s(2 * 48000);
  for (std::size_t i = 0; i < 48000; ++i) {
    s[2 * i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * double(i) / 48000));
    s[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * double(i) / 48000));
  }
  EXPECT_NEAR(measure_tone(s, 0, 2).hz, 1000.0, 1.0);
  EXPECT_NEAR(measure_tone(s, 1, 2).hz, 440.0, 1.0);
  EXPECT_EQ(measure_tone(std::vector<float>(4800, 0.0f)).hz, 0.0) << "silence has no tone";
}

TEST(ToneBlocks, ABrokenBlockIsLeftOutAndTheRestJudgeThePurity) {
  // One second in five 200 ms blocks; the third loses 10.5 periods, which breaks its phase.
  const auto s = tone([](std::vector<float>& v) { v.erase(v.begin() + 20000, v.begin() + 20504); });
  const auto all = std::span<const float>(s).first(5 * 9600 - 504);
  const auto intact = intact_blocks(all, 9600);
  EXPECT_EQ(intact.size(), 3u) << "the broken block and the short last one are left out";
  EXPECT_NEAR(median_band_amplitude(intact, 1000), 0.5, 0.01);
  EXPECT_LT(median_band_amplitude(intact, 1200), 0.001);
  EXPECT_NEAR(rms(all), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(tone_amplitude(std::span<const float>(s).first(9600), 1000), 0.5, 1e-3);
  EXPECT_NEAR(tone_share(std::span<const float>(s).first(9600), 1000), 1.0, 1e-3);
}

}  // namespace
}  // namespace vendaro::testing
