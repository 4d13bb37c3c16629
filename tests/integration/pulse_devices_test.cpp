// The device layer against real sound servers with null sinks: PulseAudio, and PipeWire through
// pipewire-pulse. Every test runs on both.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/backend/devices.h"
#include "audio/backend/pulse_host.h"
#include "helpers/pulse_server.h"
#include "helpers/sound_server_test.h"
#include "support/tone.h"
#include "support/wait.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using backend::StreamConfig;
using backend::StreamError;
using backend::StreamErrorKind;
using test::NullSink;
using test::PulseServer;
using test::ServerKind;
using Clock = std::chrono::steady_clock;
using vendaro::testing::eventually;
using vendaro::testing::rms;

constexpr std::size_t RATE = 48000;

// Collects what a capture stream delivers, and its errors.
class Collector {
 public:
  explicit Collector(std::size_t channels) : channels_(channels) {}

  backend::InputCallback input() {
    return [this](std::span<const float> s) {
      std::lock_guard l(mutex_);
      samples_.insert(samples_.end(), s.begin(), s.end());
      largest_block_ = std::max(largest_block_, s.size() / channels_);
    };
  }
  backend::ErrorCallback error() {
    return [this](const StreamError& e) {
      std::lock_guard l(mutex_);
      errors_.push_back(e);
    };
  }
  std::size_t frames() const {
    std::lock_guard l(mutex_);
    return samples_.size() / channels_;
  }
  std::vector<float> channel(std::size_t c) const {
    std::lock_guard l(mutex_);
    std::vector<float> out;
    for (std::size_t i = c; i < samples_.size(); i += channels_) out.push_back(samples_[i]);
    return out;
  }
  std::vector<StreamError> errors() const {
    std::lock_guard l(mutex_);
    return errors_;
  }
  std::size_t largest_block() const {
    std::lock_guard l(mutex_);
    return largest_block_;
  }
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    while (frames() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool wait_error(std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    while (errors().empty()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::size_t channels_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<StreamError> errors_;
  std::size_t largest_block_ = 0;
};

// A sine tone for output streams; runs on the backend's thread.
struct Tone {
  double hz = 1000;
  float amplitude = 0.5f;
  std::size_t channels = 2;
  double rate = RATE;
  double phase = 0;
  backend::OutputCallback callback() {
    return [this](std::span<float> out) {
      for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
        float v = amplitude * static_cast<float>(std::sin(phase));
        phase += 2 * M_PI * hz / rate;
        if (phase > 2 * M_PI) phase -= 2 * M_PI;
        for (std::size_t c = 0; c < channels; ++c) out[i + c] = v;
      }
    };
  }
};

// The median share of the tone over 50 ms blocks: a loaded machine may drop a few milliseconds
// now and then, which shifts the phase of everything after it.
double median_tone_share(const std::vector<float>& s, double hz) {
  return vendaro::testing::median_over_blocks(s, RATE / 20, [&](std::span<const float> b) {
    return vendaro::testing::tone_share(b, hz, RATE);
  });
}

void expect_tone(const std::vector<float>& s, double hz, double amplitude) {
  double want = amplitude / std::sqrt(2.0);
  EXPECT_GT(rms(s), 0.85 * want);
  EXPECT_LT(rms(s), 1.05 * want);
  // Broken periods tell a capture that dropped audio (a loaded machine) from a wrong signal.
  const auto measured = vendaro::testing::measure_tone(s, 0, 1, RATE);
  EXPECT_GT(median_tone_share(s, hz), 0.9)
      << "a tone at " << hz << " Hz; measured " << measured.hz << " Hz with " << measured.glitches
      << " of " << measured.glitches + measured.periods << " periods broken";
  EXPECT_LT(median_tone_share(s, hz * 0.8), 0.05);
  EXPECT_LT(median_tone_share(s, hz * 1.2), 0.05);
}

std::vector<float> tail(const std::vector<float>& s, std::size_t n) {
  return {s.end() - static_cast<std::ptrdiff_t>(std::min(n, s.size())), s.end()};
}

// Stands for a capture session or a playback thread on the default device: opens it, then
// follows every 50 ms on its own thread, as the owners do.
class FollowingOwner {
 public:
  FollowingOwner(DeviceKind kind, backend::Host& host)
      : kind_(kind), watch_(kind, core::system_clock(), host) {}
  ~FollowingOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    slot_.reset();
  }

  tl::expected<void, std::string> start() {
    auto device = default_audio_device(kind_, watch_.host);
    if (!device) return tl::unexpected(device.error());
    auto stream = open(*device, watch_.device_lost);
    if (!stream) return tl::unexpected(stream.error());
    slot_ = std::move(*stream);
    watch_.remember_current(**device);
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(50ms);
        std::lock_guard l(mutex_);
        follow_default_device(watch_, slot_,
                              [this](const auto& d, const auto& lost) { return open(d, lost); });
      }
    });
    return {};
  }

  std::optional<std::string> current_name() {
    std::lock_guard l(mutex_);
    return watch_.current_name;
  }
  // Frames moved by the stream opened last.
  std::size_t frames() const { return frames_; }

 private:
  tl::expected<StreamSlot, std::string> open(const backend::DevicePtr& device,
                                             const DeviceLostFlag& lost) {
    frames_ = 0;
    auto on_error = [lost](const StreamError& e) {
      if (e.kind == StreamErrorKind::DeviceNotAvailable) lost->store(true);
    };
    tl::expected<std::unique_ptr<backend::Stream>, std::string> stream;
    if (kind_ == DeviceKind::Input) {
      auto config = device->default_input_config();
      if (!config) return tl::unexpected(config.error());
      std::size_t ch = config->channels;
      stream = device->build_input_stream(
          *config, [this, ch](std::span<const float> s) { frames_ += s.size() / ch; }, on_error);
    } else {
      auto config = device->default_output_config();
      if (!config) return tl::unexpected(config.error());
      tone_ = std::make_unique<Tone>();
      tone_->channels = config->channels;
      tone_->rate = config->sample_rate;
      auto fill = tone_->callback();
      std::size_t ch = config->channels;
      stream = device->build_output_stream(
          *config,
          [this, fill, ch](std::span<float> out) {
            fill(out);
            frames_ += out.size() / ch;
          },
          on_error);
    }
    if (!stream) return tl::unexpected(stream.error());
    if (auto p = (*stream)->play(); !p) return tl::unexpected(p.error());
    return std::move(*stream);
  }

  DeviceKind kind_;
  std::mutex mutex_;
  DefaultDeviceWatch watch_;
  StreamSlot slot_;
  std::unique_ptr<Tone> tone_;
  std::atomic<std::size_t> frames_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PulseDevicesTest : public test::SoundServerTest {
 protected:
  backend::PulseHost host_;
};

TEST_P(PulseDevicesTest, ListsCarryTheServersDevicesUnderTheirIds) {
  ASSERT_TRUE(server_->load_null_source("mic1", "Desk Mic: USB"));
  std::vector<AudioDevice> inputs{
      AudioDevice::system_default(),
      {"input:Desk Mic: USB", "Desk Mic: USB", false},
      {"wasapi_loopback:SinkA", "SinkA (Loopback)", true},
      {"wasapi_loopback:SinkB", "SinkB (Loopback)", true},
  };
  std::vector<AudioDevice> outputs{
      AudioDevice::system_default(),
      {"output:SinkA", "SinkA", false},
      {"output:SinkB", "SinkB", false},
  };
  EXPECT_EQ(list_input_devices(host_), inputs);
  EXPECT_EQ(list_output_devices(host_), outputs);
  EXPECT_EQ(encode_device_list(list_output_devices(host_)),
            R"j([{"id":"default","name":"System Default","is_loopback":false},)j"
            R"j({"id":"output:SinkA","name":"SinkA","is_loopback":false},)j"
            R"j({"id":"output:SinkB","name":"SinkB","is_loopback":false}])j");

  for (std::size_t i = 1; i < inputs.size(); ++i) {
    auto r = resolve_input_device(inputs[i].id, host_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->loopback, inputs[i].is_loopback);
  }
  auto out = resolve_output_device("output:SinkB", host_);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)->default_output_config().value(),
            (StreamConfig{2, 48000, backend::SampleFormat::F32, 480}));

  EXPECT_EQ(default_audio_device(DeviceKind::Output, host_).value()->name().value(), "SinkA");
  EXPECT_EQ(default_audio_device(DeviceKind::Input, host_).value()->name().value(),
            "Desk Mic: USB");
}

TEST_P(PulseDevicesTest, MonitorsAreNeitherInputsNorTheDefaultInput) {
  // The server's automatic default source is now a sink's monitor.
  auto inputs = list_input_devices(host_);
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_TRUE(inputs[1].is_loopback && inputs[2].is_loopback);
  EXPECT_EQ(default_audio_device(DeviceKind::Input, host_).error(),
            "No default input device available");
}

TEST_P(PulseDevicesTest, ToneIntoSinkAComesBackFromItsLoopbackOnly) {
  auto loop_a = resolve_input_device("wasapi_loopback:SinkA", host_);
  auto loop_b = resolve_input_device("wasapi_loopback:SinkB", host_);
  auto sink_a = resolve_output_device("output:SinkA", host_);
  ASSERT_TRUE(loop_a && loop_b && sink_a);
  ASSERT_TRUE(loop_a->loopback);
  auto config = loop_a->device->default_output_config();
  ASSERT_TRUE(config) << config.error();

  Collector heard_a(2), heard_b(2);
  auto cap_a = loop_a->device->build_input_stream(*config, heard_a.input(), heard_a.error());
  auto cap_b = loop_b->device->build_input_stream(*config, heard_b.input(), heard_b.error());
  ASSERT_TRUE(cap_a) << cap_a.error();
  ASSERT_TRUE(cap_b) << cap_b.error();
  ASSERT_TRUE((*cap_a)->play());
  ASSERT_TRUE((*cap_b)->play());

  Tone tone;
  auto play = (*sink_a)->build_output_stream(*config, tone.callback(), nullptr);
  ASSERT_TRUE(play) << play.error();
  ASSERT_TRUE((*play)->play());

  // A null sink starts its clock up to two seconds late.
  ASSERT_TRUE(eventually([&] { return rms(tail(heard_a.channel(0), RATE / 2)) > 0.3; }, 6s));
  heard_a.wait_frames(heard_a.frames() + RATE / 2, 2s);
  expect_tone(tail(heard_a.channel(0), RATE / 2), 1000, 0.5);
  expect_tone(tail(heard_a.channel(1), RATE / 2), 1000, 0.5);
  ASSERT_TRUE(heard_b.wait_frames(RATE, 5s));
  EXPECT_LT(rms(tail(heard_b.channel(0), RATE / 2)), 1e-4);
  EXPECT_TRUE(heard_a.errors().empty());
  EXPECT_LE(heard_a.largest_block(), RATE / 100) << "at most 10 ms a callback";
}

TEST_P(PulseDevicesTest, ToneFromAnotherClientIsCapturedFromTheLoopback) {
  auto tone_path = server_->runtime_dir() / "tone.raw";
  ASSERT_TRUE(test::write_tone_file(tone_path, 440, 0.25f, 4));
  auto loop_b = resolve_input_device("wasapi_loopback:SinkB", host_);
  ASSERT_TRUE(loop_b) << loop_b.error();
  // Mono capture of a stereo monitor: the server mixes the channels down.
  Collector heard(1);
  auto cap = loop_b->device->build_input_stream({1, 48000, backend::SampleFormat::F32, 480},
                                                heard.input(), heard.error());
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE((*cap)->play());
  std::thread player([&] {
    test::run_process({"pacat", "--playback", "--raw", "--device=b", "--format=float32le",
                       "--rate=48000", "--channels=2", tone_path.string()},
                      server_->client_env(), 10s);
  });
  bool loud = eventually([&] { return rms(tail(heard.channel(0), RATE / 2)) > 0.15; }, 6s);
  // Let the window fill with the tone alone.
  auto start_frames = heard.frames();
  heard.wait_frames(start_frames + RATE * 6 / 10, 2s);
  auto got = tail(heard.channel(0), RATE / 2);
  player.join();
  ASSERT_TRUE(loud) << "rms " << rms(got);
  expect_tone(got, 440, 0.25);
}

TEST_P(PulseDevicesTest, NamedStreamsStayOnTheirDeviceWhenTheDefaultsChange) {
  auto loop_a = resolve_input_device("wasapi_loopback:SinkA", host_);
  auto loop_b = resolve_input_device("wasapi_loopback:SinkB", host_);
  auto sink_a = resolve_output_device("output:SinkA", host_);
  ASSERT_TRUE(loop_a && loop_b && sink_a);
  StreamConfig config{2, 48000, backend::SampleFormat::F32, 480};
  Collector heard_a(2), heard_b(2);
  auto cap_a = loop_a->device->build_input_stream(config, heard_a.input(), heard_a.error());
  auto cap_b = loop_b->device->build_input_stream(config, heard_b.input(), heard_b.error());
  Tone tone;
  auto play = (*sink_a)->build_output_stream(config, tone.callback(), nullptr);
  ASSERT_TRUE(cap_a && cap_b && play);
  ASSERT_TRUE((*cap_a)->play() && (*cap_b)->play() && (*play)->play());
  ASSERT_TRUE(eventually([&] { return rms(tail(heard_a.channel(0), RATE / 10)) > 0.3; }, 6s));

  // A session manager moves streams that follow the default; these were opened on a device.
  ASSERT_TRUE(server_->set_default_sink("b"));
  ASSERT_TRUE(server_->set_default_source("b.monitor"));
  std::this_thread::sleep_for(1s);
  EXPECT_GT(rms(tail(heard_a.channel(0), RATE / 2)), 0.3);
  EXPECT_LT(rms(tail(heard_b.channel(0), RATE / 2)), 1e-4);
  EXPECT_TRUE(heard_a.errors().empty());
  EXPECT_TRUE(heard_b.errors().empty());
}

TEST_P(PulseDevicesTest, StreamsOfOtherChannelCountsKeepTheirLevel) {
  // Servers weigh channels differently when they mix; the level must not depend on which one.
  ASSERT_TRUE(server_->load_null_sink({"m", "MonoSink", 1}));
  struct Playing {
    std::string sink;
    std::uint16_t channels;
    double hz;
  };
  struct Heard {
    std::string sink;
    std::uint16_t channels;
    double hz;
  };
  const std::vector<Playing> players{{"MonoSink", 2, 1000}, {"SinkB", 1, 500}};
  const std::vector<Heard> listeners{
      {"MonoSink", 2, 1000}, {"MonoSink", 1, 1000}, {"SinkB", 2, 500}};

  std::vector<std::unique_ptr<Collector>> heard;
  std::vector<std::unique_ptr<backend::Stream>> streams;
  for (const auto& l : listeners) {
    auto loop = resolve_input_device("wasapi_loopback:" + l.sink, host_);
    ASSERT_TRUE(loop) << loop.error();
    heard.push_back(std::make_unique<Collector>(l.channels));
    auto cap =
        loop->device->build_input_stream({l.channels, 48000, backend::SampleFormat::F32, 480},
                                         heard.back()->input(), heard.back()->error());
    ASSERT_TRUE(cap) << cap.error();
    ASSERT_TRUE((*cap)->play());
    streams.push_back(std::move(*cap));
  }
  std::vector<std::unique_ptr<Tone>> tones;
  for (const auto& p : players) {
    auto sink = resolve_output_device("output:" + p.sink, host_);
    ASSERT_TRUE(sink) << sink.error();
    tones.push_back(std::make_unique<Tone>(Tone{p.hz, 0.5f, p.channels}));
    auto play = (*sink)->build_output_stream({p.channels, 48000, backend::SampleFormat::F32, 480},
                                             tones.back()->callback(), nullptr);
    ASSERT_TRUE(play) << play.error();
    ASSERT_TRUE((*play)->play());
    streams.push_back(std::move(*play));
  }

  for (std::size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(listeners[i].sink + " heard in " + std::to_string(listeners[i].channels));
    auto& h = *heard[i];
    ASSERT_TRUE(eventually([&] { return rms(tail(h.channel(0), RATE / 2)) > 0.3; }, 6s));
    h.wait_frames(h.frames() + RATE / 2, 2s);
    for (std::size_t c = 0; c < listeners[i].channels; ++c) {
      expect_tone(tail(h.channel(c), RATE / 2), listeners[i].hz, 0.5);
    }
    EXPECT_LE(h.largest_block(), RATE / 100);
  }
}

TEST_P(PulseDevicesTest, DefaultFollowingPlaybackSwitchesWhenTheDefaultSinkChanges) {
  FollowingOwner owner(DeviceKind::Output, host_);
  ASSERT_TRUE(owner.start());
  EXPECT_EQ(owner.current_name(), "SinkA");
  ASSERT_TRUE(eventually([&] { return owner.frames() > RATE / 10; }, 3s));

  auto loop_b = resolve_input_device("wasapi_loopback:SinkB", host_);
  ASSERT_TRUE(loop_b);
  Collector heard_b(2);
  auto cap = loop_b->device->build_input_stream({2, 48000, backend::SampleFormat::F32, 480},
                                                heard_b.input(), heard_b.error());
  ASSERT_TRUE(cap && (*cap)->play());

  ASSERT_TRUE(server_->set_default_sink("b"));
  auto changed = Clock::now();
  ASSERT_TRUE(eventually([&] { return owner.current_name() == "SinkB"; }, 3s));
  auto took = Clock::now() - changed;
  EXPECT_LT(took, 1500ms) << "about one check interval";
  EXPECT_TRUE(eventually([&] { return rms(tail(heard_b.channel(0), RATE / 10)) > 0.2; }, 3s))
      << "the tone now plays into SinkB";
}

TEST_P(PulseDevicesTest, DefaultFollowingCaptureSwitchesWhenTheDefaultSourceChanges) {
  ASSERT_TRUE(server_->load_null_source("mic1", "Mic1"));
  ASSERT_TRUE(server_->load_null_source("mic2", "Mic2"));
  ASSERT_TRUE(server_->set_default_source("mic1"));
  FollowingOwner owner(DeviceKind::Input, host_);
  ASSERT_TRUE(owner.start());
  EXPECT_EQ(owner.current_name(), "Mic1");
  ASSERT_TRUE(eventually([&] { return owner.frames() > RATE / 10; }, 3s));

  ASSERT_TRUE(server_->set_default_source("mic2"));
  auto changed = Clock::now();
  ASSERT_TRUE(eventually([&] { return owner.current_name() == "Mic2"; }, 3s));
  EXPECT_LT(Clock::now() - changed, 1500ms);
  EXPECT_TRUE(eventually([&] { return owner.frames() > RATE / 10; }, 3s))
      << "the new capture delivers";
}

TEST_P(PulseDevicesTest, UnloadingANamedDeviceGivesDeviceGone) {
  auto module = server_->load_null_sink({"c", "SinkC"});
  ASSERT_TRUE(module) << module.error();
  auto loop_c = resolve_input_device("wasapi_loopback:SinkC", host_);
  auto sink_c = resolve_output_device("output:SinkC", host_);
  ASSERT_TRUE(loop_c && sink_c);
  StreamConfig config{2, 48000, backend::SampleFormat::F32, 480};
  Collector capture(2), playback(2);
  Tone tone;
  auto cap = loop_c->device->build_input_stream(config, capture.input(), capture.error());
  auto play = (*sink_c)->build_output_stream(config, tone.callback(), playback.error());
  ASSERT_TRUE(cap && play);
  ASSERT_TRUE((*cap)->play() && (*play)->play());
  ASSERT_TRUE(capture.wait_frames(RATE / 10, 3s));

  ASSERT_TRUE(server_->unload_module(*module));
  ASSERT_TRUE(capture.wait_error(3s));
  ASSERT_TRUE(playback.wait_error(3s));
  for (const auto& errors : {capture.errors(), playback.errors()}) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, StreamErrorKind::DeviceNotAvailable) << errors[0].message;
  }
  // The streams stayed on their device: nothing moved to another sink.
  auto frames = capture.frames();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(capture.frames(), frames);
  EXPECT_EQ(resolve_output_device("output:SinkC", host_).error(), "Device not found: SinkC");
  EXPECT_EQ(list_output_devices(host_).size(), 3u);
}

TEST_P(PulseDevicesTest, LostDefaultDeviceIsReplacedByTheNewDefault) {
  auto module = server_->load_null_sink({"c", "SinkC"});
  ASSERT_TRUE(module);
  ASSERT_TRUE(server_->set_default_sink("c"));
  FollowingOwner owner(DeviceKind::Output, host_);
  ASSERT_TRUE(owner.start());
  ASSERT_EQ(owner.current_name(), "SinkC");
  ASSERT_TRUE(server_->unload_module(*module));
  ASSERT_TRUE(eventually(
      [&] {
        auto n = owner.current_name();
        return n && *n != "SinkC";
      },
      3s));
  EXPECT_TRUE(eventually([&] { return owner.frames() > RATE / 10; }, 3s));
}

TEST_P(PulseDevicesTest, ServerGoingAwayEndsStreamsAndEmptiesTheLists) {
  auto loop_a = resolve_input_device("wasapi_loopback:SinkA", host_);
  ASSERT_TRUE(loop_a);
  Collector heard(2);
  auto cap = loop_a->device->build_input_stream({2, 48000, backend::SampleFormat::F32, 480},
                                                heard.input(), heard.error());
  ASSERT_TRUE(cap && (*cap)->play());
  ASSERT_TRUE(heard.wait_frames(RATE / 10, 3s));
  server_->stop();
  ASSERT_TRUE(heard.wait_error(3s));
  EXPECT_EQ(heard.errors()[0].kind, StreamErrorKind::DeviceNotAvailable);
  EXPECT_EQ(list_input_devices(host_), std::vector<AudioDevice>{AudioDevice::system_default()});
  EXPECT_EQ(default_audio_device(DeviceKind::Output, host_).error(), "No output device available");
  auto again = loop_a->device->build_input_stream({2, 48000, backend::SampleFormat::F32, 480},
                                                  heard.input(), heard.error());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("Couldn't connect to the sound server"), std::string::npos)
      << again.error();
  cap->reset();
}

// --- without a working server -------------------------------------------------------------

// Points PULSE_SERVER somewhere else for one test.
class ServerAddress {
 public:
  explicit ServerAddress(const std::string& address) {
    if (const char* p = std::getenv("PULSE_SERVER")) previous_ = p;
    ::setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~ServerAddress() {
    if (previous_) {
      ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// A socket that accepts connections and never says a word.
class MuteServer {
 public:
  MuteServer() {
    path_ = (dir_.path() / "native").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
  }
  ~MuteServer() { ::close(fd_); }
  std::string address() const { return "unix:" + path_; }

 private:
  vendaro::testing::TempDir dir_{"vendaro-mute"};
  std::string path_;
  int fd_ = -1;
};

TEST(PulseWithoutServer, ListsHoldTheDefaultEntryAndErrorsNameTheCause) {
  ServerAddress nowhere("unix:/nonexistent/vendaro/native");
  backend::PulseHost host;
  auto start = Clock::now();
  EXPECT_EQ(list_input_devices(host), std::vector<AudioDevice>{AudioDevice::system_default()});
  EXPECT_EQ(list_output_devices(host), std::vector<AudioDevice>{AudioDevice::system_default()});
  EXPECT_EQ(default_audio_device(DeviceKind::Input, host).error(),
            "No default input device available");
  EXPECT_EQ(default_audio_device(DeviceKind::Output, host).error(), "No output device available");
  auto r = resolve_input_device("input:Mic", host);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().rfind("Failed to get input devices: Couldn't connect to the sound server: ", 0), 0u)
      << r.error();
  EXPECT_EQ(resolve_output_device("output:Out", host)
                .error()
                .rfind("Failed to get output devices: Couldn't connect to the sound server: ", 0),
            0u);
  EXPECT_LT(Clock::now() - start, 1s) << "a missing server fails fast";
}

TEST(PulseWithoutServer, ASilentServerIsGivenUpOnInTime) {
  MuteServer mute;
  ServerAddress silent(mute.address());
  backend::PulseHost host({std::chrono::milliseconds(300), "Vendaro"});
  auto start = Clock::now();
  EXPECT_EQ(list_output_devices(host), std::vector<AudioDevice>{AudioDevice::system_default()});
  EXPECT_EQ(resolve_input_device("input:Mic", host).error(),
            "Failed to get input devices: The sound server did not answer in time");
  EXPECT_EQ(default_audio_device(DeviceKind::Output, host).error(), "No output device available");
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_P(PulseDevicesTest, OpeningAStreamOnASilentServerIsGivenUpOnInTime) {
  backend::PulseHost host({std::chrono::milliseconds(300), "Vendaro"});
  auto sink = resolve_output_device("output:SinkA", host);
  ASSERT_TRUE(sink) << sink.error();
  MuteServer mute;
  ServerAddress silent(mute.address());
  auto start = Clock::now();
  Tone tone;
  auto s = (*sink)->build_output_stream({2, 48000, backend::SampleFormat::F32, 480},
                                        tone.callback(), nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "The sound server did not answer in time");
  EXPECT_LT(Clock::now() - start, 2s);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseDevicesTest, test::EVERY_SOUND_SERVER,
                         test::sound_server_name);

}  // namespace
}  // namespace vendaro::audio
