#include "audio/endpoints/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_host.h"
#include "unit/audio/helpers/test_receiver.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::audio {

void PrintTo(SenderRunState s, std::ostream* os) {
  *os << run_state_text(s);
}

namespace {

using namespace std::chrono_literals;
using backend::FakeDeviceSpec;
using backend::FakeHost;
using backend::SampleFormat;
using backend::StreamConfig;
using test::TestReceiver;
using testing::LogCapture;

constexpr auto LIMIT = 5s;

using vendaro::testing::eventually;

// Kept for the whole run and attached before any test runs, so that a test run alone sees its
// first records too; tests clear it.
LogCapture& sender_log() {
  static LogCapture log("vendaro_lib::audio::sender");
  return log;
}
[[maybe_unused]] const LogCapture* const attached_log = &sender_log();

SenderOptions options_for(const TestReceiver& rx, backend::Host& host,
                          core::Clock* clock = nullptr) {
  SenderOptions o;
  o.handshake_port = rx.handshake_port();
  o.control_link_poll = 20ms;
  o.capture.udp_port = rx.udp_port();
  o.capture.host = &host;
  o.capture.clock = clock;
  o.capture.poll = 5ms;
  return o;
}

// Feeds a fake capture device with a continuous tone, one 10 ms block at a time, as its
// device thread would.
class TonePump {
 public:
  TonePump(FakeHost& host, backend::DevicePtr device, std::size_t channels = 2,
           std::size_t block_frames = 480)
      : host_(host), device_(std::move(device)), channels_(channels), block_(block_frames) {}

  // Pushes `n` blocks that a stream took; false when no stream took them in time.
  bool push(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto block = test::tone_block(position_, block_, 1000.0, 0.5f, channels_);
      if (!eventually([&] { return host_.push_capture(device_, block) > 0; })) return false;
      position_ += block_;
    }
    return true;
  }

 private:
  FakeHost& host_;
  backend::DevicePtr device_;
  std::size_t channels_;
  std::size_t block_;
  std::size_t position_ = 0;
};

bool capturing_from(const FakeHost& host, const std::string& device) {
  for (const auto& s : host.open_streams()) {
    if (s.capture && s.playing && s.device == device) return true;
  }
  return false;
}

struct Rig {
  Rig() {
    mic = host.add_input({"Mic"});
    host.set_default_input(mic);
  }
  SenderOptions options(core::Clock* clock = nullptr) const {
    return options_for(rx, const_cast<FakeHost&>(host), clock);
  }
  FakeHost host;
  backend::DevicePtr mic;
  TestReceiver rx;
};

SenderEndpointConfig with(SenderEndpointConfig c,
                          const std::function<void(SenderEndpointConfig&)>& f) {
  f(c);
  return c;
}

// ---- State and endpoints -------------------------------------------------------------------

TEST(SenderState, LabelsTakeTheFirstFreeNumber) {
  SenderState state;
  EXPECT_EQ(state.add_sender().config.label, "Sender 1");
  auto second = state.add_sender();
  EXPECT_EQ(second.config.label, "Sender 2");
  EXPECT_EQ(state.add_sender().config.label, "Sender 3");
  ASSERT_TRUE(state.update_sender(with(second.config, [](auto& c) { c.label = "Kitchen"; })));
  EXPECT_EQ(state.add_sender().config.label, "Sender 2");
  ASSERT_EQ(state.entries().size(), 4u);
  EXPECT_EQ(state.entries()[1].config.label, "Kitchen");
}

TEST(SenderState, NewSenderStatusJson) {
  SenderState state;
  auto s = state.add_sender();
  EXPECT_EQ(s.config.id.rfind("tx-", 0), 0u);
  EXPECT_EQ(s.encode_json(),
            R"({"id":")" + s.config.id +
                R"(","label":"Sender 1","target_ip":null,"target_hostname":null,)"
                R"("target_endpoint_id":null,"target_endpoint_label":null,"input_device_id":null,)"
                R"("channels":"auto","use_manual_ip":false,"auto_start":false,"volume":1.0,)"
                R"("running":false,"status":"idle","last_error":null})");
}

TEST(SenderState, VolumeIsMadeSafeWhereverAConfigEnters) {
  const struct {
    float in;
    float out;
  } cases[] = {{2.0f, 1.5f},   {-0.5f, 0.0f}, {std::nanf(""), 1.0f},
               {0.25f, 0.25f}, {1.5f, 1.5f},  {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const auto& c : cases) {
    SenderState state;
    auto s = state.add_sender();
    auto updated = state.update_sender(with(s.config, [&](auto& x) { x.volume = c.in; }));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->config.volume, c.out) << c.in;
    EXPECT_EQ(state.entries()[0].runtime->gain(), c.out) << c.in;

    state.replace_senders(
        {with(SenderEndpointConfig::make_default(), [&](auto& x) { x.volume = c.in; })});
    EXPECT_EQ(state.entries()[0].config.volume, c.out) << c.in;
    EXPECT_EQ(state.entries()[0].runtime->gain(), c.out) << c.in;
  }
}

TEST(SenderState, UnknownIdsAndIdleSenders) {
  SenderState state;
  auto s = state.add_sender();
  EXPECT_EQ(state.update_sender(with(s.config, [](auto& c) { c.id = "tx-nope"; })).error(),
            "Unknown sender: tx-nope");
  EXPECT_EQ(state.start_sender("tx-nope", "127.0.0.1", "rx", std::nullopt).error(),
            "Unknown sender: tx-nope");
  EXPECT_EQ(state.stop_sender("tx-nope").error(), "Unknown sender: tx-nope");
  EXPECT_EQ(state.stop_sender(s.config.id).error(), "Sender is not running");
  state.remove_sender("tx-nope");
  EXPECT_EQ(state.entries().size(), 1u);
  state.remove_sender(s.config.id);
  EXPECT_TRUE(state.entries().empty());
}

// A target that never answers keeps the sender connecting.
TEST(SenderState, ChangesWhileConnecting) {
  Rig rig;
  rig.rx.kill();
  SenderState state(rig.options());
  auto s = state.add_sender();
  ASSERT_TRUE(state.start_sender(s.config.id, "127.0.0.1", "rx-test", std::nullopt));
  const SenderEndpointConfig stored = state.entries()[0].config;
  EXPECT_EQ(stored.target_ip, "127.0.0.1");
  EXPECT_EQ(stored.target_endpoint_id, "rx-test");
  EXPECT_EQ(stored.input_device_id, std::nullopt);

  auto status = state.entries()[0].to_status();
  EXPECT_TRUE(status.running());
  EXPECT_EQ(status.state, SenderRunState::Connecting);
  EXPECT_EQ(status.last_error, std::nullopt);

  auto relabelled = state.update_sender(with(stored, [](auto& c) {
    c.label = "Desk";
    c.target_hostname = "desk";
    c.volume = 0.5f;
  }));
  ASSERT_TRUE(relabelled) << relabelled.error();
  EXPECT_EQ(relabelled->state, SenderRunState::Connecting);
  EXPECT_EQ(state.entries()[0].runtime->gain(), 0.5f);

  const std::function<void(SenderEndpointConfig&)> refused[] = {
      [](auto& c) { c.channels = ChannelMode::Stereo; },
      [](auto& c) { c.target_ip = "127.0.0.2"; },
      [](auto& c) { c.target_endpoint_id = "rx-other"; },
      [](auto& c) { c.input_device_id = "input:Mic"; },
      [](auto& c) { c.use_manual_ip = true; },
  };
  for (const auto& change : refused) {
    auto r = state.update_sender(with(state.entries()[0].config, [&](auto& c) {
      change(c);
      c.volume = 1.2f;
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Stop the sender before changing its target, input device or channels");
    EXPECT_EQ(state.entries()[0].runtime->gain(), 0.5f) << "a refused record changes nothing";
    EXPECT_EQ(state.entries()[0].config.label, "Desk");
  }

  // Starting again stores the new target but leaves the run alone.
  EXPECT_EQ(state.start_sender(s.config.id, "127.0.0.9", "rx-new", "input:Mic").error(),
            "Sender is already running");
  EXPECT_EQ(state.entries()[0].config.target_ip, "127.0.0.9");
  EXPECT_EQ(state.entries()[0].config.target_endpoint_id, "rx-new");
  EXPECT_EQ(state.entries()[0].config.input_device_id, "input:Mic");

  ASSERT_TRUE(state.stop_sender(s.config.id));
  EXPECT_EQ(state.entries()[0].to_status().state, SenderRunState::Idle);
  EXPECT_EQ(state.stop_sender(s.config.id).error(), "Sender is not running");
}

TEST(SenderState, StartWithoutDeviceKeepsTheStoredOne) {
  Rig rig;
  rig.rx.kill();
  SenderState state(rig.options());
  auto s = state.add_sender();
  ASSERT_TRUE(
      state.update_sender(with(s.config, [](auto& c) { c.input_device_id = "input:Mic"; })));
  ASSERT_TRUE(state.start_sender(s.config.id, "127.0.0.1", "rx-test", std::nullopt));
  EXPECT_EQ(state.entries()[0].config.input_device_id, "input:Mic");
  state.remove_sender(s.config.id);
  EXPECT_TRUE(state.entries().empty()) << "removing an active sender stops it first";
}

// ---- Worker: streaming, reconnection, failures -------------------------------------------

TEST(SenderWorker, StreamsTheToneUnderTheSessionKey) {
  Rig rig;
  rig.rx.hold(true);  // the handshake waits, so the connecting state can be seen
  SenderState state(rig.options());
  auto s = state.add_sender();
  ASSERT_TRUE(state.start_sender(s.config.id, "127.0.0.1", "rx-test", std::nullopt));
  EXPECT_EQ(state.entries()[0].to_status().state, SenderRunState::Connecting);
  rig.rx.hold(false);

  SenderRuntime& runtime = *state.entries()[0].runtime;
  ASSERT_TRUE(eventually([&] { return runtime.run_state() == SenderRunState::Streaming; }));
  ASSERT_TRUE(eventually([&] { return capturing_from(rig.host, "Mic"); }));
  ASSERT_TRUE(rig.rx.wait_sessions(1, LIMIT));
  ASSERT_TRUE(eventually([&] { return rig.rx.sessions().back().info.has_value(); }));
  const auto session = rig.rx.sessions().back();
  EXPECT_EQ(*session.info, (SenderInfo{s.config.id, "Sender 1"}));

  TonePump pump(rig.host, rig.mic);
  ASSERT_TRUE(pump.push(100));
  ASSERT_TRUE(rig.rx.wait_packets(100, LIMIT));
  auto packets = rig.rx.packets_of(session.stream_id);
  ASSERT_EQ(packets.size(), 100u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].sequence, i);
    EXPECT_EQ(packets[i].kind, PayloadKind::Opus);
  }
  EXPECT_EQ(rig.rx.unauthenticated(), 0u);

  auto audio = test::decode_packets(packets);
  std::vector<float> settled(audio.begin() + 10 * FRAME_SAMPLES, audio.end());
  EXPECT_NEAR(test::tone_frequency(settled, 0), 1000.0, 20.0);
  EXPECT_NEAR(test::rms(settled, 0), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(test::rms(settled, 1), 0.25 / std::sqrt(2.0), 0.05);

  sender_log().clear();
  ASSERT_TRUE(state.stop_sender(s.config.id));
  EXPECT_EQ(runtime.run_state(), SenderRunState::Idle);
  EXPECT_TRUE(sender_log().contains("[SENDER] Total packets sent: 100"));
  EXPECT_TRUE(sender_log().contains("[SENDER] Capture stopped"));
  EXPECT_TRUE(sender_log().contains("[SENDER] Worker stopped"));
  EXPECT_FALSE(capturing_from(rig.host, "Mic"));
}

TEST(SenderWorker, VolumeChangesApplyToTheNextBlock) {
  Rig rig;
  SenderState state(rig.options());
  auto s = state.add_sender();
  ASSERT_TRUE(state.update_sender(with(s.config, [](auto& c) { c.channels = ChannelMode::Mono; })));
  ASSERT_TRUE(state.start_sender(s.config.id, "127.0.0.1", "rx-test", std::nullopt));
  ASSERT_TRUE(eventually([&] { return capturing_from(rig.host, "Mic"); }));
  ASSERT_TRUE(rig.rx.wait_sessions(1, LIMIT));
  TonePump pump(rig.host, rig.mic);
  ASSERT_TRUE(pump.push(30));
  ASSERT_TRUE(
      state.update_sender(with(state.entries()[0].config, [](auto& c) { c.volume = 0.0f; })));
  ASSERT_TRUE(pump.push(30));
  ASSERT_TRUE(rig.rx.wait_packets(60, LIMIT));
  auto audio = test::decode_packets(rig.rx.packets());
  std::vector<float> loud(audio.begin() + 10 * FRAME_SAMPLES, audio.begin() + 30 * FRAME_SAMPLES);
  std::vector<float> muted(audio.begin() + 40 * FRAME_SAMPLES, audio.end());
  EXPECT_GT(test::rms(loud, 0), 0.2);
  EXPECT_LT(test::rms(muted, 0), 0.01);
  EXPECT_EQ(rig.rx.packets()[0].kind, PayloadKind::Opus);
}

TEST(SenderWorker, ReconnectsWithGrowingBackOffWhenTheReceiverGoes) {
  Rig rig;
  std::mutex m;
  std::vector<std::chrono::milliseconds> waits;
  SenderOptions options = rig.options();
  options.backoff_wait = [&](std::chrono::milliseconds d, const std::atomic<bool>&) {
    {
      std::lock_guard l(m);
      waits.push_back(d);
    }
    std::this_thread::sleep_for(1ms);
  };
  auto wait_count = [&] {
    std::lock_guard l(m);
    return waits.size();
  };
  SenderState state(options);
  auto s = state.add_sender();
  ASSERT_TRUE(state.start_sender(s.config.id, "127.0.0.1", "rx-test", std::nullopt));
  SenderRuntime& runtime = *state.entries()[0].runtime;
  ASSERT_TRUE(rig.rx.wait_sessions(1, LIMIT));
  ASSERT_TRUE(eventually([&] { return capturing_from(rig.host, "Mic"); }));
  TonePump pump(rig.host, rig.mic);
  ASSERT_TRUE(pump.push(5));
  ASSERT_TRUE(rig.rx.wait_packets(5, LIMIT));
  EXPECT_EQ(wait_count(), 0u);

  sender_log().clear();
  rig.rx.kill();
  ASSERT_TRUE(eventually([&] { return wait_count() >= 9; }));
  {
    std::lock_guard l(m);
    const std::vector<std::chrono::milliseconds> expected = {500ms,  750ms,  1000ms, 1250ms, 1500ms,
                                                             1750ms, 2000ms, 2000ms, 2000ms};
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 9), expected);
  }
  EXPECT_TRUE(sender_log().contains("[SENDER] Receiver control link closed"));
  EXPECT_TRUE(sender_log().contains("[SENDER] Reconnecting after receiver disconnect"));
  EXPECT_TRUE(sender_log().contains("[SENDER] Waiting for receiver: Handshake connect failed: "));
  auto status = state.entries()[0].to_status();
  EXPECT_TRUE(status.running());
  EXPECT_EQ(status.state, SenderRunState::Connecting);
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_FALSE(capturing_from(rig.host, "Mic"));

  // The receiver comes back: a new key and stream id, numbered from 0 again.
  rig.rx.revive();
  ASSERT_TRUE(rig.rx.wait_sessions(2, LIMIT));
  ASSERT_TRUE(eventually([&] { return capturing_from(rig.host, "Mic"); }));
  ASSERT_TRUE(eventually([&] { return runtime.run_state() == SenderRunState::Streaming; }));
  const auto second = rig.rx.sessions().back();
  EXPECT_NE(second.stream_id, rig.rx.sessions().front().stream_id);
  EXPECT_NE(second.key, rig.rx.sessions().front().key);
  ASSERT_TRUE(pump.push(3));
  ASSERT_TRUE(eventually([&] { return rig.rx.packets_of(second.stream_id).size() >= 3; }));
  EXPECT_EQ(rig.rx.packets_of(second.stream_id)[0].sequence, 0u);
  ASSERT_TRUE(state.stop_sender(s.config.id));
}

TEST(SenderWorker, AReceiverThatIsNotStartedIsRetried) {
  Rig rig;
  std::atomic<int> waits{0};
  SenderOptions options = rig.options();
  options.backoff_wait = [&](std::chrono::milliseconds, const std::atomic<bool>&) {
    ++waits;
    std::this_thread::sleep_for(1ms);
  };
  SenderState state(options);
  auto s = state.add_sender();
  ASSERT_TRUE(state.start_sender(s.config.id, "127.0.0.1", "rx-other", std::nullopt));
  ASSERT_TRUE(eventually([&] { return waits >= 3; }));
  auto status = state.entries()[0].to_status();
  EXPECT_EQ(status.state, SenderRunState::Connecting);
  EXPECT_EQ(status.last_error, std::nullopt);
  ASSERT_TRUE(state.stop_sender(s.config.id));
}

struct FatalCase {
  const char* name;
  std::string target = "127.0.0.1";
  std::string destination = "rx-test";
  std::optional<std::string> device_id;
  std::function<void(FakeHost&, backend::DevicePtr&)> setup;
  std::string error;
  bool capture = true;  // a capture failure rather than a handshake one
  std::function<void(SenderOptions&)> tune;
};

TEST(SenderWorker, FatalErrorsStopTheSenderWithTheirText) {
  const FatalCase cases[] = {
      {"too long", "127.0.0.1", std::string(65, 'r'), std::nullopt, nullptr,
       "Destination receiver id is too long", false},
      {"host name", "receiver.local", "rx-test", std::nullopt, nullptr,
       "Invalid handshake address: invalid socket address syntax", false},
      {"no default input", "127.0.0.1", "rx-test", std::nullopt,
       [](FakeHost& h, backend::DevicePtr&) { h.set_default_input(nullptr); },
       "No default input device available"},
      {"missing device", "127.0.0.1", "rx-test", "input:Nope", nullptr, "Device not found: Nope"},
      {"bad id", "127.0.0.1", "rx-test", "bogus", nullptr, "Unknown input device ID: bogus"},
      {"no input config", "127.0.0.1", "rx-test", "input:Mic",
       [](FakeHost& h, backend::DevicePtr& d) {
         h.update(d, [](FakeDeviceSpec& s) { s.default_config_error = "busy"; });
       },
       "Failed to get input config: busy"},
      {"no loopback config", "127.0.0.1", "rx-test", "wasapi_loopback:Speakers",
       [](FakeHost& h, backend::DevicePtr&) {
         h.add_output({.name = "Speakers", .default_config_error = "gone"});
       },
       "Failed to get output config for loopback: gone"},
      {"build", "127.0.0.1", "rx-test", std::nullopt,
       [](FakeHost& h, backend::DevicePtr& d) {
         h.update(d, [](FakeDeviceSpec& s) { s.build_error = "no stream"; });
       },
       "Failed to build input stream: no stream"},
      {"play", "127.0.0.1", "rx-test", std::nullopt,
       [](FakeHost& h, backend::DevicePtr& d) {
         h.update(d, [](FakeDeviceSpec& s) { s.play_error = "stuck"; });
       },
       "Failed to start input stream: stuck"},
      {"fault in the session", "127.0.0.1", "rx-test", std::nullopt, nullptr, "sink exploded", true,
       [](SenderOptions& o) {
         o.capture.make_sink = []() -> std::unique_ptr<DatagramSink> {
           throw std::runtime_error("sink exploded");
         };
       }},
      {"no thread for the link watch", "127.0.0.1", "rx-test", std::nullopt, nullptr,
       "Failed to start the control link watch: no threads left", true,
       [](SenderOptions& o) {
         o.start_link_watch = [](std::function<void()>) -> tl::expected<std::thread, std::string> {
           return tl::unexpected(std::string("no threads left"));
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.setup) c.setup(rig.host, rig.mic);
    SenderOptions options = rig.options();
    if (c.tune) c.tune(options);
    SenderState state(options);
    auto s = state.add_sender();
    sender_log().clear();
    ASSERT_TRUE(state.start_sender(s.config.id, c.target, c.destination, c.device_id));
    SenderRuntime& runtime = *state.entries()[0].runtime;
    ASSERT_TRUE(eventually([&] { return runtime.run_state() == SenderRunState::Idle; }));
    EXPECT_FALSE(runtime.running());
    auto status = state.entries()[0].to_status();
    EXPECT_FALSE(status.running());
    EXPECT_EQ(status.last_error, c.error);
    EXPECT_TRUE(sender_log().contains(
        (c.capture ? "[SENDER] Capture failed: " : "[SENDER] Fatal handshake error: ") + c.error));
    EXPECT_FALSE(capturing_from(rig.host, "Mic"));
    if (c.capture) {
      EXPECT_TRUE(eventually([&] { return rig.rx.connections() == 1; }));
    } else {
      EXPECT_EQ(rig.rx.connections(), 0u);
    }
    // The ended worker is collected by one stop; a second finds nothing to stop.
    EXPECT_TRUE(state.stop_sender(s.config.id));
    EXPECT_EQ(state.stop_sender(s.config.id).error(), "Sender is not running");
  }
}

// A worker that ended by itself writes its last state into its own run only: a start made
// while it is still ending stays connecting.
TEST(SenderWorker, ARestartIsNotOverwrittenByTheEndingWorker) {
  Rig rig;
  rig.rx.kill();
  std::mutex m;
  std::condition_variable cv;
  bool ending = false, restarted = false;
  SenderOptions options = rig.options();
  options.before_worker_exit = [&] {
    std::unique_lock l(m);
    if (restarted) return;  // the second run's worker
    ending = true;
    cv.notify_all();
    cv.wait(l, [&] { return restarted; });
  };
  SenderState state(options);
  auto s = state.add_sender();
  SenderRuntime& runtime = *state.entries()[0].runtime;
  ASSERT_TRUE(state.start_sender(s.config.id, "127.0.0.1", std::string(65, 'r'), std::nullopt));
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, LIMIT, [&] { return ending; }));
  }
  EXPECT_FALSE(runtime.running());
  ASSERT_TRUE(state.start_sender(s.config.id, "127.0.0.1", "rx-test", std::nullopt));
  {
    std::lock_guard l(m);
    restarted = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(50ms);  // the old worker has written its last state by now
  EXPECT_EQ(runtime.run_state(), SenderRunState::Connecting);
  EXPECT_TRUE(runtime.running());
  EXPECT_EQ(runtime.last_error(), std::nullopt);
  ASSERT_TRUE(state.stop_sender(s.config.id));
  EXPECT_EQ(runtime.run_state(), SenderRunState::Idle);
}

TEST(SenderWorker, FollowsTheDefaultInputWithoutDeadlock) {
  Rig rig;
  auto other =
      rig.host.add_input({.name = "Headset", .default_config = {1, 44100, SampleFormat::F32, 441}});
  core::ManualClock clock;
  SenderState state(rig.options(&clock));
  auto s = state.add_sender();
  ASSERT_TRUE(state.start_sender(s.config.id, "127.0.0.1", "rx-test", std::nullopt));
  ASSERT_TRUE(eventually([&] { return capturing_from(rig.host, "Mic"); }));
  ASSERT_TRUE(rig.rx.wait_sessions(1, LIMIT));
  TonePump mic(rig.host, rig.mic);
  ASSERT_TRUE(mic.push(10));
  ASSERT_TRUE(rig.rx.wait_packets(10, LIMIT));

  // Blocks keep arriving on the device thread while the follower reopens: the old stream must
  // be closed before the capture lock is taken.
  std::atomic<bool> pumping{true};
  std::thread device_thread([&] {
    auto block = test::tone_block(0, 480);
    while (pumping) {
      rig.host.push_capture(rig.mic, block);
      std::this_thread::sleep_for(1ms);
    }
  });
  LogCapture devices_log("vendaro_lib::audio::devices");
  rig.host.set_default_input(other);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return capturing_from(rig.host, "Headset"); }));
  pumping = false;
  device_thread.join();
  EXPECT_FALSE(capturing_from(rig.host, "Mic"));
  EXPECT_TRUE(eventually(
      [&] { return devices_log.contains("[SENDER] Switched to the default input: Headset"); }));
  EXPECT_TRUE(sender_log().contains("[SENDER] Input: 44100 Hz, 1 ch"));

  // Every packet of the old device has arrived before the new one starts.
  SenderRuntime& runtime = *state.entries()[0].runtime;
  ASSERT_TRUE(eventually([&] { return rig.rx.packets().size() == runtime.packets(); }));
  const auto before = rig.rx.packets().size();
  const auto last_seq = rig.rx.packets().back().sequence;

  // Time passed while the capture reopened: the numbers of the missed packets are skipped.
  clock.advance(120ms);
  TonePump headset(rig.host, other, 1, 441);
  ASSERT_TRUE(headset.push(20));
  ASSERT_TRUE(eventually([&] { return rig.rx.packets().size() >= before + 19; }));
  auto packets = rig.rx.packets();
  EXPECT_GE(packets[before].sequence, last_seq + 1 + 11);
  for (std::size_t i = before + 1; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].sequence, packets[i - 1].sequence + 1);
  }
  ASSERT_TRUE(state.stop_sender(s.config.id));
}

// ---- Capture state: one block at a time --------------------------------------------------

class RecordingSink final : public DatagramSink {
 public:
  explicit RecordingSink(std::shared_ptr<std::vector<std::vector<std::uint8_t>>> out, int fail = 0)
      : out_(std::move(out)), fail_(fail) {}
  int send(std::span<const std::uint8_t> d) override {
    if (fail_ != 0) return fail_;
    out_->emplace_back(d.begin(), d.end());
    return 0;
  }

 private:
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> out_;
  int fail_;
};

struct Pipeline {
  Pipeline(std::uint32_t rate, unsigned device_channels, unsigned send_channels, float gain = 1.0f,
           int fail = 0)
      : shares{std::make_shared<std::atomic<std::uint64_t>>(0),
               std::make_shared<std::atomic<float>>(gain),
               std::make_shared<std::atomic<bool>>(true)},
        state("127.0.0.1:45678", std::make_unique<RecordingSink>(sent, fail),
              AudioEncoder::without_opus(send_channels), key, 7, rate, device_channels, shares,
              clock) {}

  struct Opened {
    DatagramHeader header;
    std::vector<float> samples;
  };
  std::vector<Opened> opened() const {
    std::vector<Opened> out;
    for (const auto& d : *sent) {
      auto header = parse_datagram_header(d);
      std::vector<std::uint8_t> plain(d.size());
      auto payload = open_audio_datagram(key, d, plain);
      EXPECT_TRUE(header && payload);
      if (!header || !payload) continue;
      std::vector<float> samples(payload->size() / 4);
      std::memcpy(samples.data(), payload->data(), samples.size() * 4);
      out.push_back({*header, std::move(samples)});
    }
    return out;
  }

  SessionKey key = [] {
    SessionKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  core::ManualClock clock;
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> sent =
      std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  CaptureShares shares;
  CaptureState state;
};

TEST(CaptureState, StereoAt48kPassesThroughOnePacketPerBlock) {
  Pipeline p(48000, 2, 2);
  EXPECT_TRUE(p.state.resampler().pass_through);
  auto block = test::tone_block(0, 480);
  p.state.process_input(block);
  auto got = p.opened();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ((*p.sent)[0].size(), 3870u);
  EXPECT_EQ(got[0].header.kind, PayloadKind::PcmStereo);
  EXPECT_EQ(got[0].header.stream_id, 7u);
  EXPECT_EQ(got[0].header.sequence, 0u);
  EXPECT_EQ(got[0].samples, block);
  EXPECT_EQ(p.shares.packets->load(), 1u);
}

TEST(CaptureState, A44kDeviceKeepsThePace) {
  Pipeline p(44100, 2, 2);
  EXPECT_FALSE(p.state.resampler().pass_through);
  for (std::size_t i = 0; i < 100; ++i)
    p.state.process_input(test::tone_block(i * 441, 441, 1000, 0.5f, 2, 44100));
  auto got = p.opened();
  EXPECT_GE(got.size(), 99u);
  EXPECT_LE(got.size(), 100u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].header.sequence, i);
  std::vector<float> all;
  for (auto& o : got) all.insert(all.end(), o.samples.begin(), o.samples.end());
  EXPECT_NEAR(test::tone_frequency(all, 0), 1000.0, 15.0);
}

TEST(CaptureState, ChannelsAndGain) {
  const struct {
    const char* name;
    unsigned device_channels, send_channels;
    float gain;
    std::vector<float> frame;     // one device frame, repeated 480 times
    std::vector<float> expected;  // one sent frame
    PayloadKind kind;
  } cases[] = {
      {"mono to stereo", 1, 2, 1.0f, {0.25f}, {0.25f, 0.25f}, PayloadKind::PcmStereo},
      {"stereo to mono", 2, 1, 1.0f, {0.2f, 0.4f}, {0.3f}, PayloadKind::PcmMono},
      {"unity keeps overs", 2, 2, 1.0f, {1.2f, -1.2f}, {1.2f, -1.2f}, PayloadKind::PcmStereo},
      {"gain clamps", 2, 2, 0.999f, {1.2f, -1.2f}, {1.0f, -1.0f}, PayloadKind::PcmStereo},
      {"half", 2, 2, 0.5f, {0.5f, -0.25f}, {0.25f, -0.125f}, PayloadKind::PcmStereo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p(48000, c.device_channels, c.send_channels, c.gain);
    std::vector<float> block;
    for (int i = 0; i < 480; ++i) block.insert(block.end(), c.frame.begin(), c.frame.end());
    p.state.process_input(block);
    auto got = p.opened();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.kind, c.kind);
    ASSERT_EQ(got[0].samples.size(), 480 * c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_FLOAT_EQ(got[0].samples[i], c.expected[i]);
      EXPECT_FLOAT_EQ(got[0].samples[got[0].samples.size() - c.expected.size() + i], c.expected[i]);
    }
  }
}

TEST(CaptureState, PartialPacketsWaitForTheNextBlock) {
  Pipeline p(48000, 2, 2);
  p.state.process_input(test::tone_block(0, 300));
  EXPECT_TRUE(p.sent->empty());
  p.state.process_input(test::tone_block(300, 300));
  ASSERT_EQ(p.sent->size(), 1u);
  EXPECT_EQ(p.state.resampler().output.size(), 120u * 2);
  auto got = p.opened();
  EXPECT_EQ(got[0].samples, test::tone_block(0, 480));
}

TEST(CaptureState, AReopenSkipsTheMissedPackets) {
  Pipeline p(48000, 2, 2);
  p.state.process_input(test::tone_block(0, 480));
  p.state.reconfigure(48000, 2);
  EXPECT_TRUE(p.state.reopened());
  p.clock.advance(120ms);
  p.state.process_input(test::tone_block(0, 480));
  auto got = p.opened();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].header.sequence, 12u) << "5,760 expected, 480 produced: 11 skipped";
  EXPECT_FALSE(p.state.reopened());

  // Without a reopen a late block skips nothing.
  p.clock.advance(500ms);
  p.state.process_input(test::tone_block(0, 480));
  EXPECT_EQ(p.opened().back().header.sequence, 13u);
}

TEST(CaptureState, SequenceNumbersRunOut) {
  Pipeline p(48000, 2, 2);
  p.shares.packets->store(LAST_SEQUENCE_NUMBER);
  sender_log().clear();
  p.state.process_input(test::tone_block(0, 960));
  auto got = p.opened();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.sequence, 4294967295u);
  EXPECT_FALSE(p.shares.link_alive->load());
  p.state.process_input(test::tone_block(0, 480));
  EXPECT_EQ(p.opened().size(), 1u);
  EXPECT_EQ(sender_log().count_containing(
                "[SENDER] Sequence numbers used up; reconnecting with a new key"),
            1u);
}

TEST(CaptureState, ASendErrorIsLoggedAsAnErrorOnce) {
  Pipeline p(48000, 2, 2, 1.0f, ENETUNREACH);
  sender_log().clear();
  for (int i = 0; i < 5; ++i) p.state.process_input(test::tone_block(0, 480));
  EXPECT_EQ(p.shares.packets->load(), 5u) << "a failed packet still uses its number";
  std::size_t errors = 0, debugs = 0;
  for (const auto& line : sender_log().lines()) {
    if (line.text.rfind("[SENDER] Send error: ", 0) != 0) continue;
    (line.level == spdlog::level::err ? errors : debugs) += 1;
    EXPECT_NE(line.text.find("(os error 101)"), std::string::npos) << line.text;
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(debugs, 4u);
}

TEST(CaptureCallback, DropsBlocksUnlessRunningAndLinked) {
  Pipeline p(48000, 2, 2);
  auto shared = std::make_shared<core::Guarded<CaptureState>>(
      "127.0.0.1:45678", std::make_unique<RecordingSink>(p.sent), AudioEncoder::without_opus(2),
      p.key, 9, 48000, 2, p.shares, p.clock);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto callback = capture_data_callback(shared, running, p.shares.link_alive);
  auto block = test::tone_block(0, 480);
  callback(block);
  EXPECT_EQ(p.sent->size(), 1u);
  running->store(false);
  callback(block);
  p.shares.link_alive->store(false);
  running->store(true);
  callback(block);
  EXPECT_EQ(p.sent->size(), 1u);
  p.shares.link_alive->store(true);
  shared->poison();
  callback(block);
  EXPECT_EQ(p.sent->size(), 1u);

  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto on_error = capture_error_callback(lost);
  on_error({backend::StreamErrorKind::Other, "glitch"});
  EXPECT_FALSE(lost->load());
  on_error({backend::StreamErrorKind::DeviceNotAvailable, "gone"});
  EXPECT_TRUE(lost->load());
  EXPECT_TRUE(sender_log().contains("[SENDER] Input stream error: gone"));
}

// ---- Configuration choice -----------------------------------------------------------------

TEST(ChooseInputConfig, PrefersFloatAt48kWithTheWantedChannels) {
  using backend::ConfigRange;
  const struct {
    const char* name;
    StreamConfig def;
    std::vector<ConfigRange> ranges;
    std::optional<std::string> ranges_error;
    ChannelMode mode;
    std::uint16_t channels;
    std::uint32_t rate;
  } cases[] = {
      {"float default as is",
       {2, 44100, SampleFormat::F32, 441},
       {},
       std::nullopt,
       ChannelMode::Mono,
       2,
       44100},
      {"48k range wins",
       {2, 44100, SampleFormat::I16, 441},
       {{2, 8000, 44100, SampleFormat::F32}, {2, 8000, 96000, SampleFormat::F32}},
       std::nullopt,
       ChannelMode::Stereo,
       2,
       48000},
      {"wanted mono",
       {2, 48000, SampleFormat::I16, 480},
       {{2, 8000, 96000, SampleFormat::F32}, {1, 8000, 96000, SampleFormat::F32}},
       std::nullopt,
       ChannelMode::Auto,
       1,
       48000},
      {"ties keep device order",
       {4, 48000, SampleFormat::I16, 480},
       {{6, 8000, 96000, SampleFormat::F32}, {4, 8000, 96000, SampleFormat::F32}},
       std::nullopt,
       ChannelMode::Stereo,
       4,
       48000},
      {"range maximum",
       {2, 48000, SampleFormat::I16, 480},
       {{2, 8000, 32000, SampleFormat::F32}},
       std::nullopt,
       ChannelMode::Stereo,
       2,
       32000},
      {"only integer ranges",
       {2, 44100, SampleFormat::I16, 441},
       {{2, 8000, 96000, SampleFormat::I16}},
       std::nullopt,
       ChannelMode::Stereo,
       2,
       44100},
      {"listing fails",
       {2, 44100, SampleFormat::I32, 441},
       {},
       "nope",
       ChannelMode::Stereo,
       2,
       44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    auto d = host.add_input(
        {.name = "X", .default_config = c.def, .ranges = c.ranges, .ranges_error = c.ranges_error});
    auto got = choose_input_config(*d, c.mode);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->channels, c.channels);
    EXPECT_EQ(got->sample_rate, c.rate);
    EXPECT_EQ(got->format, SampleFormat::F32);
    EXPECT_EQ(got->buffer_frames, c.def.buffer_frames);
  }
  FakeHost host;
  auto broken = host.add_input({.name = "Y", .default_config_error = "busy"});
  EXPECT_EQ(choose_input_config(*broken, ChannelMode::Auto).error(),
            "Failed to get input config: busy");
}

TEST(Backoff, GrowsBy250UpTo2Seconds) {
  std::vector<std::chrono::milliseconds> got;
  auto b = FIRST_BACKOFF;
  for (int i = 0; i < 9; ++i) {
    got.push_back(b);
    b = next_backoff(b);
  }
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{500ms, 750ms, 1000ms, 1250ms, 1500ms,
                                                         1750ms, 2000ms, 2000ms, 2000ms}));
}

}  // namespace
}  // namespace vendaro::audio
