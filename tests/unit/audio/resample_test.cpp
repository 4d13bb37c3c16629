#include "audio/dsp/resample.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendaro::audio {
namespace {

// Stereo frames whose samples name their block, frame and channel exactly.
std::vector<float> block(int id, std::size_t frames) {
  std::vector<float> out;
  for (std::size_t f = 0; f < frames; ++f) {
    out.push_back(static_cast<float>(id * 1000 + static_cast<int>(f)));
    out.push_back(-static_cast<float>(id * 1000 + static_cast<int>(f)));
  }
  return out;
}

LinearResampler stereo(double step, double position, bool pass = false) {
  LinearResampler r;
  r.channels = 2;
  r.step = step;
  r.position = position;
  r.pass_through = pass;
  r.previous_frame = {0.0f, 0.0f};
  return r;
}

TEST(LinearResampler, StartAtMinusOneRunsOneFrameBehind) {
  auto r = stereo(1.0, -1.0);
  r.process(block(1, 480));
  ASSERT_EQ(r.output.size(), 960u);
  EXPECT_EQ(r.output[0], 0.0f);
  EXPECT_EQ(r.output[1], 0.0f);
  for (std::size_t f = 1; f < 480; ++f) {
    EXPECT_EQ(r.output[2 * f], static_cast<float>(1000 + f - 1));
    EXPECT_EQ(r.output[2 * f + 1], -static_cast<float>(1000 + f - 1));
  }
  r.output.clear();
  r.process(block(2, 480));
  ASSERT_EQ(r.output.size(), 960u);
  EXPECT_EQ(r.output[0], 1479.0f);
  for (std::size_t f = 1; f < 480; ++f) {
    EXPECT_EQ(r.output[2 * f], static_cast<float>(2000 + f - 1));
  }
  EXPECT_EQ(r.position, -1.0);
}

TEST(LinearResampler, StartAtZeroYieldsOneFrameLessFirst) {
  auto r = stereo(1.0, 0.0);
  r.process(block(1, 480));
  ASSERT_EQ(r.output.size(), 2u * 479);
  for (std::size_t f = 0; f < 479; ++f) EXPECT_EQ(r.output[2 * f], static_cast<float>(1000 + f));
  r.output.clear();
  r.process(block(2, 480));
  ASSERT_EQ(r.output.size(), 960u);
  EXPECT_EQ(r.output[0], 1479.0f);
  EXPECT_EQ(r.output[2], 2000.0f);
}

TEST(LinearResampler, HalfStepDoublesWithMeans) {
  auto r = stereo(0.5, 0.0);
  r.process(block(0, 10));
  r.process(block(0, 10));
  // First block: positions 0 to 8.5 (18 frames); second: -1 to 8.5 (20 frames).
  ASSERT_EQ(r.output.size(), 2u * (18 + 20));
  for (std::size_t f = 0; f < 18; ++f) {
    float expect = static_cast<float>(f) * 0.5f;
    EXPECT_EQ(r.output[2 * f], expect) << f;
    EXPECT_EQ(r.output[2 * f + 1], -expect) << f;
  }
  EXPECT_EQ(r.output[2 * 18], 9.0f);
  EXPECT_EQ(r.output[2 * 19], 4.5f);  // mean of the previous frame (9) and frame 0
  EXPECT_EQ(r.output[2 * 20], 0.0f);
  EXPECT_EQ(r.output[2 * 21], 0.5f);
}

TEST(LinearResampler, From44100CarriesTheFraction) {
  auto r = stereo(44100.0 / 48000.0, 0.0);
  std::size_t total = 0;
  const int blocks = 1000;
  for (int b = 0; b < blocks; ++b) {
    r.output.clear();
    r.process(block(0, 441));
    std::size_t frames = r.output.size() / 2;
    EXPECT_TRUE(frames == 479 || frames == 480 || frames == 481) << frames;
    total += frames;
    EXPECT_GE(r.position, -1.0);
    EXPECT_LT(r.position, 44100.0 / 48000.0 - 1.0);
  }
  // 480 frames a block on average; the first block is short by about one frame.
  EXPECT_NEAR(static_cast<double>(total), 480.0 * blocks, 2.0);
}

TEST(LinearResampler, InterpolatesInSinglePrecision) {
  auto r = stereo(0.3, 0.0);
  r.channels = 1;
  r.previous_frame = {0.0f};
  std::vector<float> in = {0.1f, 0.7f, -0.3f};
  r.process(in);
  // Positions 0, 0.3, 0.6, 0.9, 1.2, 1.5, 1.8 (all below 2).
  ASSERT_EQ(r.output.size(), 7u);
  double pos = 0.0;
  for (float got : r.output) {
    int i = static_cast<int>(pos);
    float t = static_cast<float>(pos - i);
    float expect = in[i] + (in[i + 1] - in[i]) * t;
    EXPECT_EQ(got, expect) << pos;
    pos += 0.3;
  }
  EXPECT_DOUBLE_EQ(r.position, pos - 3.0);
  EXPECT_EQ(r.previous_frame, std::vector<float>{-0.3f});
}

TEST(LinearResampler, LessThanOneFrameChangesNothing) {
  auto r = stereo(0.9, 0.25);
  r.previous_frame = {0.5f, 0.6f};
  r.process(std::vector<float>{1.0f});
  EXPECT_TRUE(r.output.empty());
  EXPECT_EQ(r.position, 0.25);
  EXPECT_EQ(r.previous_frame, (std::vector<float>{0.5f, 0.6f}));
}

TEST(LinearResampler, TrailingPartialFrameIsIgnored) {
  auto r = stereo(1.0, 0.0);
  std::vector<float> in = {1, 2, 3, 4, 5};
  r.process(in);
  EXPECT_EQ(r.output, (std::vector<float>{1, 2}));
  EXPECT_EQ(r.previous_frame, (std::vector<float>{3, 4}));
}

TEST(LinearResampler, PassThroughAppendsOddLengthUnchanged) {
  auto r = stereo(1.0, 0.0, true);
  r.output = {9.0f};
  r.process(std::vector<float>{1, 2, 3});
  EXPECT_EQ(r.output, (std::vector<float>{9, 1, 2, 3}));
  EXPECT_EQ(r.previous_frame, (std::vector<float>{0, 0}));
}

TEST(LinearResampler, ConsumeMovesTheRestToTheFront) {
  LinearResampler r;
  r.output = {1, 2, 3, 4};
  r.consume(3);
  EXPECT_EQ(r.output, std::vector<float>{4});
  r.consume(10);
  EXPECT_TRUE(r.output.empty());
}

}  // namespace
}  // namespace vendaro::audio
