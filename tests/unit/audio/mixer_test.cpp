#include "audio/playout/mixer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "support/fake_host.h"
#include "unit/audio/helpers/stream_fixtures.h"
#include "unit/audio/helpers/tcp_pair.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using backend::ConfigRange;
using backend::FakeDeviceSpec;
using backend::FakeHost;
using backend::SampleFormat;
using backend::StreamConfig;
using test::eventually;
using test::insert_stream;
using test::key_of;
using test::level_payload;
using testing::LogCapture;

// A hub table with streams that play constant levels, and a render state for one device key.
class MixerFixture : public ::testing::Test {
 protected:
  std::shared_ptr<HubShared> hub = std::make_shared<HubShared>(clock);

  void route(const std::string& receiver, const std::string& key, float volume) {
    (**hub->routes.lock())[receiver] = OutputRoute{key, volume};
  }
  // A stream for `receiver` with `packets` queued packets of the given levels; it plays once
  // two are queued.
  SharedPlayout stream(std::uint32_t id, const std::string& receiver, float left, float right,
                       std::uint32_t packets = 20) {
    auto p = insert_stream(*hub, id, receiver, key_of(1));
    auto g = p->lock();
    for (std::uint32_t s = 0; s < packets; ++s) {
      (*g)->push_packet(s, PayloadKind::PcmStereo, level_payload(left, right), clock.now());
    }
    return p;
  }
  MixerRenderState state(const std::string& key, std::uint32_t rate = 48000,
                         std::uint16_t channels = 2) {
    MixerRenderState s(key, hub);
    configure_device_resampler(s.resampler, rate);
    s.device_channels = channels;
    s.device_lost = std::make_shared<std::atomic<bool>>(false);
    return s;
  }

  core::ManualClock clock;
};

TEST_F(MixerFixture, EachReceiverVolumeAppliesToItsOwnStreamsOnly) {
  route("rx-a", "default", 0.5f);
  route("rx-b", "default", 0.0f);
  route("rx-c", "output:Other", 1.0f);
  stream(1, "rx-a", 0.4f, -0.4f);
  stream(2, "rx-b", 0.3f, 0.3f);
  stream(3, "rx-c", 0.9f, 0.9f);
  auto s = state("default");
  std::vector<float> out(2 * PACKET_FRAMES);
  render_output(out, s);
  render_output(out, s);
  EXPECT_FLOAT_EQ(out[100], 0.2f);
  EXPECT_FLOAT_EQ(out[101], -0.2f);
  EXPECT_EQ(s.mix_steps, 2u);
}

TEST_F(MixerFixture, FullScaleStreamsAreClampedNeverAbove) {
  route("rx-a", "default", 1.5f);
  stream(1, "rx-a", 1.0f, -1.0f);
  stream(2, "rx-a", 1.0f, -1.0f);
  auto s = state("default");
  std::vector<float> out(2 * PACKET_FRAMES);
  render_output(out, s);
  render_output(out, s);
  for (std::size_t i = 0; i < out.size(); i += 2) {
    EXPECT_LE(out[i], 1.0f);
    EXPECT_GE(out[i + 1], -1.0f);
  }
  EXPECT_EQ(out[200], 1.0f);
  EXPECT_EQ(out[201], -1.0f);
}

TEST_F(MixerFixture, NonFiniteSamplesFromOneStreamSpoilNoOther) {
  route("rx-a", "default", 1.0f);
  stream(1, "rx-a", std::numeric_limits<float>::quiet_NaN(),
         std::numeric_limits<float>::infinity());
  stream(2, "rx-a", 0.25f, -0.25f);
  stream(3, "rx-a", -std::numeric_limits<float>::infinity(), 0.0f);
  auto s = state("default");
  std::vector<float> out(2 * PACKET_FRAMES);
  for (int i = 0; i < 3; ++i) render_output(out, s);
  for (std::size_t i = 0; i < out.size(); i += 2) {
    ASSERT_FLOAT_EQ(out[i], 0.25f) << i;
    ASSERT_FLOAT_EQ(out[i + 1], -0.25f) << i;
  }
}

TEST_F(MixerFixture, DeviceChannelLayouts) {
  route("rx-a", "default", 1.0f);
  stream(1, "rx-a", 0.2f, 0.6f);
  struct Case {
    std::uint16_t channels;
    std::vector<float> frame;
  };
  for (const Case& c :
       {Case{1, {0.4f}}, Case{2, {0.2f, 0.6f}}, Case{6, {0.2f, 0.6f, 0.0f, 0.0f, 0.0f, 0.0f}}}) {
    auto s = state("default", 48000, c.channels);
    std::vector<float> out(PACKET_FRAMES * c.channels, 9.0f);
    render_output(out, s);
    render_output(out, s);
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      EXPECT_FLOAT_EQ(out[50 * c.channels + ch], c.frame[ch]) << c.channels << " channels";
    }
  }
}

TEST_F(MixerFixture, At44100EachStepGivesAbout441FramesAndKeepsTheSurplus) {
  route("rx-a", "default", 1.0f);
  stream(1, "rx-a", 0.5f, 0.5f, 60);
  auto s = state("default", 44100);
  EXPECT_DOUBLE_EQ(s.resampler.step, 48000.0 / 44100.0);
  EXPECT_FALSE(s.resampler.pass_through);
  std::vector<float> out(2 * 441);
  render_output(out, s);
  EXPECT_EQ(s.mix_steps, 1u) << "one step covers 441 frames";
  std::vector<float> more(2 * 442);
  render_output(more, s);
  EXPECT_EQ(s.mix_steps, 3u) << "a step short by one frame runs another";
  EXPECT_GT(s.resampler.output.size(), 0u) << "the surplus waits for the next callback";
  EXPECT_FLOAT_EQ(more[2 * 441], 0.5f);
}

TEST_F(MixerFixture, NoPlayingStreamGivesSilenceAndNoStep) {
  route("rx-a", "default", 1.0f);
  stream(1, "rx-a", 0.5f, 0.5f, 1);  // one packet: still buffering
  hub->hub_latency_ms.store(20);
  auto s = state("default");
  std::vector<float> out(2 * PACKET_FRAMES, 3.0f);
  render_output(out, s);
  EXPECT_EQ(s.mix_steps, 0u);
  for (float x : out) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(hub->hub_latency_ms.load(), 20u) << "the latency stays when nothing plays";
}

TEST_F(MixerFixture, LatencyIsTheLargestTargetAmongPulledStreams) {
  route("rx-a", "default", 1.0f);
  auto quiet = stream(1, "rx-a", 0.1f, 0.1f);
  auto jittery = insert_stream(*hub, 2, "rx-a", key_of(2));
  {
    auto g = jittery->lock();
    // Packets arriving in pairs (20 ms, then 0 ms apart) raise the arrival peak.
    for (std::uint32_t s = 0; s < 20; ++s) {
      clock.advance(s % 2 ? 20ms : 0ms);
      (*g)->push_packet(s, PayloadKind::PcmStereo, level_payload(0.1f, 0.1f), clock.now());
    }
    ASSERT_GT((*g)->latency_ms(), 20u);
  }
  const auto expected = (*jittery->lock())->latency_ms();
  auto s = state("default");
  std::vector<float> out(2 * PACKET_FRAMES);
  render_output(out, s);
  EXPECT_GE(hub->hub_latency_ms.load(), expected);
  EXPECT_GT(hub->hub_latency_ms.load(), 20u);
}

TEST_F(MixerFixture, ResetPendingResetsTrackersAndTrimsOnce) {
  route("rx-a", "default", 1.0f);
  auto p = stream(1, "rx-a", 0.1f, 0.1f, 30);
  auto s = state("default");
  s.reset_pending = true;
  std::vector<float> out(2 * PACKET_FRAMES);
  render_output(out, s);
  EXPECT_FALSE(s.reset_pending);
  auto g = p->lock();
  EXPECT_LE((*g)->queued_packets(), (*g)->target_packets()) << "trimmed to the target";
  auto counters = (*g)->take_counters();
  EXPECT_EQ(counters.lost, 0u) << "the trim's losses went to the mixer's totals";
  EXPECT_GE(s.lost_total, 27u);
}

TEST_F(MixerFixture, PoisonedStreamIsSkippedOthersPlay) {
  route("rx-a", "default", 1.0f);
  auto bad = stream(1, "rx-a", 0.7f, 0.7f);
  stream(2, "rx-a", 0.1f, 0.1f);
  bad->poison();
  auto s = state("default");
  std::vector<float> out(2 * PACKET_FRAMES);
  render_output(out, s);
  render_output(out, s);
  EXPECT_FLOAT_EQ(out[10], 0.1f);
}

TEST_F(MixerFixture, StatisticsEveryFiveSecondsOfMixedAudio) {
  LogCapture log("vendaro_lib::audio::receiver");
  route("rx-a", "default", 1.0f);
  auto p = insert_stream(*hub, 1, "rx-a", key_of(1));
  auto s = state("default");
  std::vector<float> out(2 * PACKET_FRAMES);
  std::uint32_t seq = 0;
  for (int step = 0; step < 500; ++step) {
    {
      auto g = p->lock();
      // One packet in 50 never arrives.
      for (int k = 0; k < 1 + (step == 0); ++k, ++seq) {
        if (seq % 50 == 10) continue;
        (*g)->push_packet(seq, PayloadKind::PcmStereo, level_payload(0.1f, 0.1f), clock.now());
      }
    }
    clock.advance(10ms);
    render_output(out, s);
  }
  EXPECT_EQ(s.mix_steps, 500u);
  EXPECT_EQ(log.count_containing(
                "[RECEIVER] default: last 5 s: 10 packets lost, 0 late, 0 frames stalled, "
                "jitter target 20 ms"),
            1u);
  EXPECT_EQ(s.lost_total, 0u);
}

struct ConfigCase {
  const char* name;
  StreamConfig fallback;
  std::vector<ConfigRange> ranges;
  bool ranges_fail;
  tl::expected<StreamConfig, std::string> want;
};

TEST(OutputConfig, ChoiceTable) {
  const StreamConfig stereo48{2, 48000, SampleFormat::F32, 480};
  const StreamConfig i16{2, 44100, SampleFormat::I16, std::nullopt};
  auto cfg = [](std::uint16_t ch, std::uint32_t rate) {
    return StreamConfig{ch, rate, SampleFormat::F32, std::nullopt};
  };
  const std::vector<ConfigCase> cases{
      {"48k stereo", stereo48, {{2, 8000, 192000, SampleFormat::F32}}, false, cfg(2, 48000)},
      {"44.1k only", stereo48, {{2, 44100, 44100, SampleFormat::F32}}, false, cfg(2, 44100)},
      {"range max", stereo48, {{1, 8000, 32000, SampleFormat::F32}}, false, cfg(1, 32000)},
      {"equal scores keep order",
       stereo48,
       {{6, 8000, 96000, SampleFormat::F32}, {4, 8000, 96000, SampleFormat::F32}},
       false,
       cfg(6, 48000)},
      {"stereo beats default count",
       {6, 48000, SampleFormat::F32, std::nullopt},
       {{6, 48000, 48000, SampleFormat::F32}, {2, 48000, 48000, SampleFormat::F32}},
       false,
       cfg(2, 48000)},
      {"non-float ranges dropped",
       stereo48,
       {{2, 48000, 48000, SampleFormat::I16}, {1, 48000, 48000, SampleFormat::F32}},
       false,
       cfg(1, 48000)},
      {"no float range, float default",
       stereo48,
       {{2, 48000, 48000, SampleFormat::I16}},
       false,
       cfg(2, 48000)},
      {"no float range, integer default",
       i16,
       {{2, 48000, 48000, SampleFormat::I16}},
       false,
       tl::unexpected(std::string(
           "Device has no F32 output configs (default=2 ch, 44100 Hz, I16, buffer default)"))},
      {"listing fails, integer default",
       i16,
       {},
       true,
       tl::unexpected(
           std::string("Unsupported output sample format I16  (need F32). Try another device."))},
      {"listing fails, float default", stereo48, {}, true, cfg(2, 48000)},
  };
  for (const auto& c : cases) {
    FakeHost host;
    FakeDeviceSpec spec;
    spec.name = "Out";
    spec.default_config = c.fallback;
    spec.ranges = c.ranges;
    if (c.ranges_fail) spec.ranges_error = "listing refused";
    auto device = host.add_output(spec);
    EXPECT_EQ(choose_output_config(*device), c.want) << c.name;
  }
}

TEST(OutputConfig, UnreadableDefault) {
  FakeHost host;
  FakeDeviceSpec spec;
  spec.name = "Out";
  spec.default_config_error = "gone";
  auto device = host.add_output(spec);
  EXPECT_EQ(choose_output_config(*device),
            tl::unexpected(std::string("Failed to get output config: gone")));
}

class PlaybackThread : public ::testing::Test {
 protected:
  FakeDeviceSpec named(std::string n) {
    FakeDeviceSpec s;
    s.name = std::move(n);
    return s;
  }
  core::ManualClock clock;
  std::shared_ptr<HubShared> hub = std::make_shared<HubShared>(clock);
  FakeHost host;
};

TEST_F(PlaybackThread, DefaultIdsOpenTheDefaultDevice) {
  host.add_output(named("Speakers"));
  auto hdmi = host.add_output(named("HDMI"));
  host.set_default_output(hdmi);
  for (std::optional<std::string> id :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("default")}) {
    auto mixer = start_output_mixer("default", id, hub, host);
    ASSERT_TRUE(mixer) << mixer.error();
    auto streams = host.open_streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].device, "HDMI");
    EXPECT_TRUE(streams[0].playing);
    EXPECT_FALSE(streams[0].capture);
    EXPECT_EQ(streams[0].config.buffer_frames, std::nullopt);
    stop_output_mixer(*mixer);
    EXPECT_TRUE(host.open_streams().empty());
  }
}

TEST_F(PlaybackThread, NamedDeviceAndItsErrors) {
  host.add_output(named("Speakers"));
  auto mixer = start_output_mixer("output:Speakers", "output:Speakers", hub, host);
  ASSERT_TRUE(mixer) << mixer.error();
  EXPECT_EQ(host.open_streams().at(0).device, "Speakers");
  stop_output_mixer(*mixer);

  EXPECT_EQ(start_output_mixer("output:Nope", "output:Nope", hub, host).error(),
            "Device not found: Nope");
  EXPECT_EQ(start_output_mixer("speakers", "speakers", hub, host).error(),
            "Invalid output device ID: speakers");

  auto broken = named("Broken");
  broken.build_error = "refused";
  host.add_output(broken);
  EXPECT_EQ(start_output_mixer("output:Broken", "output:Broken", hub, host).error(),
            "Failed to build output stream: refused");
  auto mute = named("Mute");
  mute.play_error = "cannot play";
  host.add_output(mute);
  EXPECT_EQ(start_output_mixer("output:Mute", "output:Mute", hub, host).error(),
            "Failed to start output stream: cannot play");
  EXPECT_TRUE(host.open_streams().empty());
}

TEST_F(PlaybackThread, NoDefaultOutput) {
  EXPECT_EQ(start_output_mixer("default", std::nullopt, hub, host).error(),
            "No output device available");
}

TEST_F(PlaybackThread, FollowsTheDefaultAndRendersIntoIt) {
  LogCapture log("vendaro_lib::audio::devices");
  auto speakers = host.add_output(named("Speakers"));
  auto hdmi = host.add_output(named("HDMI"));
  host.set_default_output(speakers);
  (**hub->routes.lock())["rx-a"] = OutputRoute{"default", 1.0f};
  auto p = insert_stream(*hub, 1, "rx-a", key_of(1));
  for (std::uint32_t s = 0; s < 40; ++s) {
    (*p->lock())->push_packet(s, PayloadKind::PcmStereo, level_payload(0.25f, 0.25f), clock.now());
  }

  auto mixer = start_output_mixer("default", std::nullopt, hub, host);
  ASSERT_TRUE(mixer) << mixer.error();
  auto played = host.render(speakers, 2 * PACKET_FRAMES);
  EXPECT_FLOAT_EQ(played[400], 0.25f);

  host.set_default_output(hdmi);
  clock.advance(1100ms);
  // The new stream exists a moment before the switch is logged and put in place.
  ASSERT_TRUE(eventually([&] {
    auto s = host.open_streams();
    return s.size() == 1 && s[0].device == "HDMI" &&
           log.contains("[RECEIVER] Switched to the default output: HDMI");
  }));
  auto after = host.render(hdmi, 2 * PACKET_FRAMES);
  EXPECT_FLOAT_EQ(after[600], 0.25f);
  stop_output_mixer(*mixer);
}

TEST_F(PlaybackThread, LostNamedDevicePlaysSilence) {
  LogCapture log("vendaro_lib::audio::receiver");
  auto speakers = host.add_output(named("Speakers"));
  auto mixer = start_output_mixer("output:Speakers", "output:Speakers", hub, host);
  ASSERT_TRUE(mixer) << mixer.error();
  host.remove(speakers);
  EXPECT_TRUE(log.contains("[RECEIVER] Output stream error: "));
  stop_output_mixer(*mixer);
}

}  // namespace
}  // namespace vendaro::audio
