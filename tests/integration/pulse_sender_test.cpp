// A sender capturing from a real sound server with null sinks (PulseAudio, and PipeWire through
// pipewire-pulse) and streaming to a test receiver on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/endpoints/sender.h"
#include "helpers/pulse_server.h"
#include "helpers/sound_server_test.h"
#include "support/tone.h"
#include "support/wait.h"
#include "unit/audio/helpers/test_receiver.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using audio::test::TestReceiver;
using testing::LogCapture;
using Clock = std::chrono::steady_clock;
using vendaro::test::NullSink;
using vendaro::test::PulseServer;
using vendaro::test::ServerKind;

constexpr std::size_t SECOND_OF_PACKETS = 100;

using vendaro::testing::eventually;

// The last `n` packets of a stream decoded, as a receiver would play them.
std::vector<float> decoded_tail(const std::vector<TestReceiver::Packet>& packets, std::size_t n) {
  auto all = test::decode_packets(packets);
  std::size_t keep = std::min(all.size(), n * FRAME_SAMPLES);
  return {all.end() - static_cast<std::ptrdiff_t>(keep), all.end()};
}

class PulseSenderTest : public vendaro::test::SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rx_ = std::make_unique<TestReceiver>();
    SenderOptions options;
    options.handshake_port = rx_->handshake_port();
    options.capture.udp_port = rx_->udp_port();
    state_ = std::make_unique<SenderState>(options);
    id_ = state_->add_sender().config.id;
  }

  void TearDown() override {
    state_.reset();
    for (auto& p : players_) p.join();
    rx_.reset();
  }

  // Plays a tone into a sink from another client for `seconds`.
  void play(const std::string& sink, double hz, double seconds) {
    auto path = server_->runtime_dir() / ("tone-" + sink + ".raw");
    ASSERT_TRUE(vendaro::test::write_tone_file(path, hz, 0.5f, seconds));
    auto env = server_->client_env();
    players_.emplace_back([path, sink, env, seconds] {
      vendaro::test::run_process(
          {"pacat", "--playback", "--raw", "--device=" + sink, "--format=float32le", "--rate=48000",
           "--channels=2", path.string()},
          env, std::chrono::milliseconds(int(seconds * 1000) + 5000));
    });
  }

  SenderRuntime& runtime() { return *state_->find(id_)->runtime; }
  SenderStatus status() { return state_->find(id_)->to_status(); }

  std::unique_ptr<TestReceiver> rx_;
  std::unique_ptr<SenderState> state_;
  std::string id_;
  std::vector<std::thread> players_;
};

TEST_P(PulseSenderTest, LoopbackOfASinkStreamsTheToneAtPacketRate) {
  play("a", 1000, 4);
  rx_->hold(true);
  ASSERT_TRUE(state_->start_sender(id_, "127.0.0.1", "rx-test", "wasapi_loopback:SinkA"));
  EXPECT_EQ(status().state, SenderRunState::Connecting);
  EXPECT_TRUE(status().running());
  EXPECT_EQ(status().config.input_device_id, "wasapi_loopback:SinkA");
  rx_->hold(false);
  ASSERT_TRUE(eventually([&] { return runtime().run_state() == SenderRunState::Streaming; }, 5s));
  ASSERT_TRUE(rx_->wait_sessions(1, 5s));
  const auto stream = rx_->sessions().front().stream_id;

  // Rate over two seconds, once the capture runs.
  ASSERT_TRUE(eventually([&] { return rx_->packets().size() >= 30; }, 5s));
  auto t0 = Clock::now();
  auto n0 = rx_->packets().size();
  std::this_thread::sleep_for(2s);
  auto n1 = rx_->packets().size();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double rate = static_cast<double>(n1 - n0) / seconds;
  EXPECT_GT(rate, 85.0);
  EXPECT_LT(rate, 115.0);

  auto packets = rx_->packets_of(stream);
  ASSERT_GE(packets.size(), 2 * SECOND_OF_PACKETS);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(packets[i].sequence, i) << "consecutive from 0";
    EXPECT_EQ(packets[i].kind, PayloadKind::Opus);
  }
  EXPECT_EQ(rx_->unauthenticated(), 0u);

  auto heard = decoded_tail(packets, SECOND_OF_PACKETS);
  // Periods the capture broke (dropped or repeated audio under load) are reported apart from
  // the tone's frequency.
  for (std::size_t channel : {0u, 1u}) {
    const auto tone = vendaro::testing::measure_tone(heard, channel, 2);
    EXPECT_NEAR(tone.hz, 1000.0, 20.0) << "channel " << channel;
    if (tone.glitches > 0) {
      std::cout << "[ glitch ] channel " << channel << ": " << tone.glitches << " of "
                << tone.glitches + tone.periods << " periods broken\n";
      RecordProperty("glitches_channel_" + std::to_string(channel),
                     static_cast<int>(tone.glitches));
    }
  }
  EXPECT_NEAR(test::rms(heard, 0), 0.5 / std::sqrt(2.0), 0.07);

  ASSERT_TRUE(state_->stop_sender(id_));
  EXPECT_EQ(status().state, SenderRunState::Idle);
  EXPECT_EQ(status().last_error, std::nullopt);
}

TEST_P(PulseSenderTest, TheDefaultInputIsFollowedWhenItChanges) {
  // Two capture devices that hear what plays into the sinks.
  for (auto [sink, mic] : {std::pair{"a", "MicA"}, std::pair{"b", "MicB"}}) {
    auto loaded = server_->load_module(
        "module-remap-source", std::string("master=") + sink + ".monitor source_name=mic" + sink +
                                   " source_properties=device.description=" + mic);
    ASSERT_TRUE(loaded) << loaded.error();
  }
  // Whether the last half second streamed becomes the tone at `hz` once 80 packets followed
  // `from`: a session manager may link a stream a little after it is opened.
  auto streams_tone = [&](double hz, double tolerance, std::size_t from) {
    return eventually(
        [&] {
          std::this_thread::sleep_for(100ms);
          auto p = rx_->packets();
          return p.size() >= from + 80 &&
                 std::abs(test::tone_frequency(decoded_tail(p, 50), 0) - hz) < tolerance;
        },
        5s);
  };
  play("a", 1000, 6);
  play("b", 500, 6);
  ASSERT_TRUE(server_->set_default_source("mica"));
  ASSERT_TRUE(state_->start_sender(id_, "127.0.0.1", "rx-test", std::nullopt));
  ASSERT_TRUE(rx_->wait_sessions(1, 5s));
  EXPECT_TRUE(streams_tone(1000, 20, 0)) << "MicA's tone";

  LogCapture devices_log("vendaro_lib::audio::devices");
  ASSERT_TRUE(server_->set_default_source("micb"));
  auto changed = Clock::now();
  ASSERT_TRUE(eventually(
      [&] { return devices_log.contains("[SENDER] Switched to the default input: MicB"); }, 4s));
  EXPECT_LT(Clock::now() - changed, 2s) << "about one check interval";
  EXPECT_TRUE(streams_tone(500, 15, rx_->packets().size())) << "MicB's tone";

  auto packets = rx_->packets();
  for (std::size_t i = 1; i < packets.size(); ++i) {
    ASSERT_GT(packets[i].sequence, packets[i - 1].sequence) << "one stream, never renumbered";
  }
  EXPECT_EQ(status().state, SenderRunState::Streaming);
  ASSERT_TRUE(state_->stop_sender(id_));
}

TEST_P(PulseSenderTest, AMissingDeviceStopsTheSenderWithItsError) {
  ASSERT_TRUE(state_->start_sender(id_, "127.0.0.1", "rx-test", "input:Nope"));
  ASSERT_TRUE(eventually([&] { return runtime().run_state() == SenderRunState::Idle; }, 5s));
  EXPECT_FALSE(status().running());
  EXPECT_EQ(status().last_error, "Device not found: Nope");
  EXPECT_TRUE(state_->stop_sender(id_));
}

TEST_P(PulseSenderTest, ANamedDeviceThatGoesAwayLeavesTheStreamSilent) {
  auto module = server_->load_null_sink({"c", "SinkC"});
  ASSERT_TRUE(module) << module.error();
  LogCapture log("vendaro_lib::audio::sender");
  ASSERT_TRUE(state_->start_sender(id_, "127.0.0.1", "rx-test", "wasapi_loopback:SinkC"));
  ASSERT_TRUE(eventually([&] { return rx_->packets().size() >= 20; }, 5s));

  ASSERT_TRUE(server_->unload_module(*module));
  ASSERT_TRUE(eventually([&] { return log.contains("[SENDER] Input stream error: "); }, 5s));
  std::this_thread::sleep_for(300ms);
  auto after = rx_->packets().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rx_->packets().size(), after) << "a named device is not reopened";
  EXPECT_EQ(status().state, SenderRunState::Streaming);
  EXPECT_EQ(status().last_error, std::nullopt);
  ASSERT_TRUE(state_->stop_sender(id_));
}

TEST_P(PulseSenderTest, TheSenderWaitsForAReceiverThatWentAwayAndResumes) {
  play("a", 1000, 5);
  LogCapture log("vendaro_lib::audio::sender");
  ASSERT_TRUE(state_->start_sender(id_, "127.0.0.1", "rx-test", "wasapi_loopback:SinkA"));
  ASSERT_TRUE(eventually([&] { return rx_->packets().size() >= 20; }, 5s));

  rx_->kill();
  ASSERT_TRUE(eventually([&] { return runtime().run_state() == SenderRunState::Connecting; }, 3s));
  EXPECT_TRUE(
      eventually([&] { return log.count_containing("[SENDER] Waiting for receiver: ") >= 2; }, 3s));
  EXPECT_TRUE(log.contains("[SENDER] Reconnecting after receiver disconnect"));
  EXPECT_TRUE(status().running());

  rx_->revive();
  ASSERT_TRUE(rx_->wait_sessions(2, 5s));
  ASSERT_TRUE(eventually([&] { return runtime().run_state() == SenderRunState::Streaming; }, 5s));
  const auto second = rx_->sessions().back().stream_id;
  ASSERT_TRUE(eventually([&] { return rx_->packets_of(second).size() >= 20; }, 5s));
  EXPECT_EQ(rx_->packets_of(second).front().sequence, 0u);
  ASSERT_TRUE(state_->stop_sender(id_));
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseSenderTest, vendaro::test::EVERY_SOUND_SERVER,
                         vendaro::test::sound_server_name);

}  // namespace
}  // namespace vendaro::audio
