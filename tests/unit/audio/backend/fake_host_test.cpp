#include "support/fake_host.h"

#include <gtest/gtest.h>

#include <vector>

namespace vendaro::audio::backend {
namespace {

FakeDeviceSpec named(std::string name, std::uint16_t channels = 2) {
  FakeDeviceSpec s;
  s.name = std::move(name);
  s.default_config.channels = channels;
  return s;
}

StreamConfig config(std::uint16_t channels) {
  return {channels, 48000, SampleFormat::F32, 480};
}

struct Recorder {
  std::vector<float> samples;
  std::vector<StreamError> errors;
  InputCallback input() {
    return [this](std::span<const float> s) { samples.insert(samples.end(), s.begin(), s.end()); };
  }
  ErrorCallback error() {
    return [this](const StreamError& e) { errors.push_back(e); };
  }
};

TEST(FakeHost, CaptureReachesOnlyPlayingOpenStreamsOfThatDevice) {
  FakeHost host;
  auto mic = host.add_input(named("Mic"));
  auto other = host.add_input(named("Other"));
  Recorder r;
  auto s = mic->build_input_stream(config(2), r.input(), r.error());
  ASSERT_TRUE(s);
  const std::vector<float> block{0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(host.push_capture(mic, block), 0u) << "built paused";
  ASSERT_TRUE((*s)->play());
  EXPECT_EQ(host.push_capture(other, block), 0u);
  EXPECT_EQ(host.push_capture(mic, block), 1u);
  EXPECT_EQ(r.samples, block);
  s->reset();
  EXPECT_EQ(host.push_capture(mic, block), 0u);
  EXPECT_EQ(r.samples.size(), 4u);
  EXPECT_TRUE(host.open_streams().empty());
  EXPECT_EQ(host.built_stream_count(), 1u);
}

TEST(FakeHost, RenderMixesStreamsAndFeedsTheLoopback) {
  FakeHost host;
  auto out = host.add_output(named("Out"));
  auto a = out->build_output_stream(
      config(2), [](std::span<float> b) { std::fill(b.begin(), b.end(), 0.25f); }, nullptr);
  // A mono stream lands on the first device channel only.
  auto b = out->build_output_stream(
      config(1), [](std::span<float> buf) { std::fill(buf.begin(), buf.end(), 0.5f); }, nullptr);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->play() && (*b)->play());
  Recorder loop;
  auto cap = out->build_input_stream(config(2), loop.input(), loop.error());
  ASSERT_TRUE(cap);
  ASSERT_TRUE((*cap)->play());
  EXPECT_EQ(host.open_streams()[2].loopback, true);
  auto mix = host.render(out, 2);
  EXPECT_EQ(mix, (std::vector<float>{0.75f, 0.25f, 0.75f, 0.25f}));
  EXPECT_EQ(loop.samples, mix);
}

TEST(FakeHost, RemovalReportsDeviceGoneOnceAndStopsTheAudio) {
  FakeHost host;
  auto mic = host.add_input(named("Mic"));
  host.set_default_input(mic);
  Recorder r;
  auto s = mic->build_input_stream(config(2), r.input(), r.error());
  ASSERT_TRUE(s && (*s)->play());
  host.remove(mic);
  host.remove(mic);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].kind, StreamErrorKind::DeviceNotAvailable);
  EXPECT_EQ(host.push_capture(mic, std::vector<float>{1, 1}), 0u);
  EXPECT_TRUE(host.input_devices()->empty());
  EXPECT_EQ(host.default_input_device(), nullptr);
  EXPECT_TRUE(host.open_streams()[0].dead);
  auto again = mic->build_input_stream(config(2), r.input(), r.error());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), DEVICE_NOT_AVAILABLE_TEXT);
}

TEST(FakeHost, ScriptedFailures) {
  FakeHost host;
  auto out = host.add_output(named("Out"));
  auto mic = host.add_input(named("Mic"));
  EXPECT_EQ(mic->default_output_config().error(), STREAM_TYPE_NOT_SUPPORTED_TEXT);
  EXPECT_EQ(out->default_input_config().error(), STREAM_TYPE_NOT_SUPPORTED_TEXT);
  EXPECT_EQ(mic->build_output_stream(config(2), nullptr, nullptr).error(),
            STREAM_TYPE_NOT_SUPPORTED_TEXT);
  host.update(out, [](FakeDeviceSpec& s) {
    s.default_config_error = "no config";
    s.ranges_error = "no ranges";
    s.play_error = "cannot start";
  });
  EXPECT_EQ(out->default_output_config().error(), "no config");
  EXPECT_EQ(out->supported_output_configs().error(), "no ranges");
  auto stream = out->build_output_stream(config(2), nullptr, nullptr);
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->play().error(), "cannot start");
  host.update(out, [](FakeDeviceSpec& s) { s.build_error = "busy"; });
  EXPECT_EQ(out->build_output_stream(config(2), nullptr, nullptr).error(), "busy");
  host.raise_stream_error(out, {StreamErrorKind::Other, "glitch"});
  host.fail_output_listing("down");
  EXPECT_EQ(host.output_devices().error(), "down");
}

TEST(FakeHost, StreamErrorsGoToOpenStreamsOnly) {
  FakeHost host;
  auto mic = host.add_input(named("Mic"));
  Recorder kept, closed;
  auto a = mic->build_input_stream(config(2), kept.input(), kept.error());
  auto b = mic->build_input_stream(config(2), closed.input(), closed.error());
  ASSERT_TRUE(a && b);
  b->reset();
  host.raise_stream_error(mic, {StreamErrorKind::Other, "glitch"});
  ASSERT_EQ(kept.errors.size(), 1u);
  EXPECT_EQ(kept.errors[0].message, "glitch");
  EXPECT_TRUE(closed.errors.empty());
}

TEST(FakeHost, DevicesOutliveTheHost) {
  DevicePtr mic;
  {
    FakeHost host;
    mic = host.add_input(named("Mic"));
  }
  EXPECT_EQ(mic->name().value(), "Mic");
  EXPECT_FALSE(mic->build_input_stream(config(2), nullptr, nullptr));
}

TEST(DefaultHost, ScopedOverrideRestoresThePlatformHost) {
  auto& platform = default_host();
  {
    FakeHost fake;
    ScopedDefaultHost scope(fake);
    EXPECT_EQ(default_host().id(), "fake");
  }
  EXPECT_EQ(&default_host(), &platform);
  EXPECT_EQ(platform.id(), "pulse");
}

TEST(StreamConfigText, NamesChannelsRateFormatAndBuffer) {
  EXPECT_EQ(to_string(StreamConfig{2, 48000, SampleFormat::F32, 480}),
            "2 ch, 48000 Hz, F32, buffer 480 frames");
  EXPECT_EQ(to_string(StreamConfig{1, 44100, SampleFormat::I16, std::nullopt}),
            "1 ch, 44100 Hz, I16, buffer default");
}

}  // namespace
}  // namespace vendaro::audio::backend
