#include "audio/dsp/channels.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendaro::audio {
namespace {

std::vector<float> convert(std::vector<float> in, unsigned from, unsigned to) {
  std::vector<float> out;
  convert_input_channels(in, from, to, out);
  return out;
}

TEST(Channels, ConversionTable) {
  struct Case {
    const char* name;
    std::vector<float> in;
    unsigned from;
    unsigned to;
    std::vector<float> expect;
  };
  const float k = 0.70710677f;
  std::vector<Case> cases = {
      {"stereo to mono", {0.5f, -0.5f, 0.25f, 0.75f}, 2, 1, {0.0f, 0.5f}},
      {"six to stereo clamps", {1, 0, 1, 5, 0, 0}, 6, 2, {1.0f, k}},
      {"six to stereo uses surrounds",
       {0.1f, 0.2f, 0.0f, 9.0f, 0.3f, 0.4f},
       6,
       2,
       {0.1f + k * 0.0f + k * 0.3f, 0.2f + k * 0.0f + k * 0.4f}},
      {"eight to stereo",
       {0.1f, 0.2f, 0.1f, 9, 0.1f, 0.2f, 0.1f, 0.2f},
       8,
       2,
       {0.1f + k * 0.1f + k * (0.1f + 0.1f), 0.2f + k * 0.1f + k * (0.2f + 0.2f)}},
      {"six to mono clamps before averaging", {1, 0, 1, 5, 0, 0}, 6, 1, {(1.0f + k) * 0.5f}},
      {"four to stereo keeps 0 and 1", {0.1f, 0.2f, 0.3f, 0.4f}, 4, 2, {0.1f, 0.2f}},
      {"four to mono averages 0 and 1", {0.1f, 0.3f, 0.9f, 0.9f}, 4, 1, {(0.1f + 0.3f) * 0.5f}},
      {"three to stereo", {0.1f, 0.2f, 0.3f}, 3, 2, {0.1f, 0.2f}},
      {"mono to stereo doubles", {0.1f, -0.2f}, 1, 2, {0.1f, 0.1f, -0.2f, -0.2f}},
      {"zero channels count as one", {0.3f}, 0, 2, {0.3f, 0.3f}},
      {"same count keeps a partial frame", {1, 2, 3}, 2, 2, {1, 2, 3}},
      {"downmix drops a partial frame", {1, 1, 7}, 2, 1, {1}},
      {"surround drops a partial frame", {1, 0, 0, 0, 0, 0, 1, 1}, 6, 2, {1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.in, c.from, c.to), c.expect) << c.name;
}

TEST(Channels, DownmixToMonoIsTheMonoBranch) {
  std::vector<float> out;
  downmix_to_mono(std::vector<float>{0.2f, 0.4f}, 2, out);
  EXPECT_EQ(out, std::vector<float>{(0.2f + 0.4f) * 0.5f});
}

TEST(Channels, AppendsToWhatIsThere) {
  std::vector<float> out = {9.0f};
  convert_input_channels(std::vector<float>{1.0f}, 1, 1, out);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 1.0f}));
}

TEST(Channels, AutoChannelsToSend) {
  EXPECT_EQ(auto_channels_to_send(0), 1u);
  EXPECT_EQ(auto_channels_to_send(1), 1u);
  EXPECT_EQ(auto_channels_to_send(2), 2u);
  EXPECT_EQ(auto_channels_to_send(6), 2u);
}

TEST(Channels, SpreadStereoToDevices) {
  std::vector<float> stereo = {0.5f, 0.25f, -1.0f, 1.0f};
  std::vector<float> six(12, 9.0f);
  spread_stereo_to_device(stereo, six, 6);
  EXPECT_EQ(six, (std::vector<float>{0.5f, 0.25f, 0, 0, 0, 0, -1, 1, 0, 0, 0, 0}));

  std::vector<float> mono(3, 9.0f);
  spread_stereo_to_device(stereo, mono, 1);
  EXPECT_EQ(mono, (std::vector<float>{0.375f, 0.0f, 9.0f}));

  std::vector<float> short_stereo(3, 9.0f);
  spread_stereo_to_device(stereo, short_stereo, 2);
  EXPECT_EQ(short_stereo, (std::vector<float>{0.5f, 0.25f, 9.0f}));

  std::vector<float> none(4, 9.0f);
  spread_stereo_to_device(stereo, none, 0);
  EXPECT_EQ(none, std::vector<float>(4, 9.0f));
}

}  // namespace
}  // namespace vendaro::audio
