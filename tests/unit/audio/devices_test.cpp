#include "audio/backend/devices.h"

#include <gtest/gtest.h>

#include "support/fake_host.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::audio {
namespace {

using backend::DevicePtr;
using backend::FakeDeviceSpec;
using backend::FakeHost;
using std::chrono::milliseconds;
using testing::LogCapture;
using testing::LogLine;

FakeDeviceSpec named(std::string name) {
  FakeDeviceSpec s;
  s.name = std::move(name);
  return s;
}

FakeDeviceSpec unreadable() {
  FakeDeviceSpec s;
  s.name = "hidden";
  s.name_fails = true;
  return s;
}

tl::unexpected<std::string> err(std::string text) {
  return tl::unexpected(std::move(text));
}

AudioDevice dev(std::string id, std::string name, bool loopback) {
  return {std::move(id), std::move(name), loopback};
}

TEST(DeviceLists, NoCaptureDeviceTwoOutputsGivesLoopbackEntries) {
  FakeHost host;
  host.add_output(named("Speakers"));
  host.add_output(named("HDMI"));
  std::vector<AudioDevice> want{AudioDevice::system_default(),
                                dev("wasapi_loopback:Speakers", "Speakers (Loopback)", true),
                                dev("wasapi_loopback:HDMI", "HDMI (Loopback)", true)};
  EXPECT_EQ(list_input_devices(host), want);
}

TEST(DeviceLists, InputsComeBeforeLoopbacksInBackendOrder) {
  FakeHost host;
  host.add_input(named("Mic B"));
  host.add_input(named("Mic A"));
  host.add_output(named("Out"));
  std::vector<AudioDevice> want{AudioDevice::system_default(), dev("input:Mic B", "Mic B", false),
                                dev("input:Mic A", "Mic A", false),
                                dev("wasapi_loopback:Out", "Out (Loopback)", true)};
  EXPECT_EQ(list_input_devices(host), want);
  std::vector<AudioDevice> outputs{AudioDevice::system_default(), dev("output:Out", "Out", false)};
  EXPECT_EQ(list_output_devices(host), outputs);
}

TEST(DeviceLists, NoDevicesAtAllGiveTheDefaultEntryAlone) {
  FakeHost host;
  EXPECT_EQ(list_input_devices(host), std::vector<AudioDevice>{AudioDevice::system_default()});
  EXPECT_EQ(list_output_devices(host), std::vector<AudioDevice>{AudioDevice::system_default()});
}

TEST(DeviceLists, RefusedListingLeavesItsPartOut) {
  FakeHost host;
  host.add_input(named("Mic"));
  host.add_output(named("Out"));
  host.fail_input_listing("server gone");
  EXPECT_EQ(list_input_devices(host),
            (std::vector<AudioDevice>{AudioDevice::system_default(),
                                      dev("wasapi_loopback:Out", "Out (Loopback)", true)}));
  host.fail_input_listing(std::nullopt);
  host.fail_output_listing("server gone");
  EXPECT_EQ(list_input_devices(host), (std::vector<AudioDevice>{AudioDevice::system_default(),
                                                                dev("input:Mic", "Mic", false)}));
  EXPECT_EQ(list_output_devices(host), std::vector<AudioDevice>{AudioDevice::system_default()});
}

TEST(DeviceLists, UnreadableNamesGetFallbacksWithTheirPosition) {
  FakeHost host;
  host.add_input(named("Mic"));
  host.add_input(unreadable());
  host.add_output(unreadable());
  host.add_output(named("Out"));
  std::vector<AudioDevice> inputs{
      AudioDevice::system_default(), dev("input:Mic", "Mic", false),
      dev("input:Unknown Device 1", "Unknown Device 1", false),
      dev("wasapi_loopback:Unknown Output 0", "Unknown Output 0 (Loopback)", true),
      dev("wasapi_loopback:Out", "Out (Loopback)", true)};
  EXPECT_EQ(list_input_devices(host), inputs);
  std::vector<AudioDevice> outputs{
      AudioDevice::system_default(),
      dev("output:Unknown Output Device 0", "Unknown Output Device 0", false),
      dev("output:Out", "Out", false)};
  EXPECT_EQ(list_output_devices(host), outputs);
  // A fallback id names no real device.
  EXPECT_EQ(resolve_output_device("output:Unknown Output Device 0", host).error(),
            "Device not found: Unknown Output Device 0");
}

TEST(DeviceLists, OwnVirtualDeviceIsNoOutputButKeepsItsLoopbackAndNumber) {
  FakeHost host;
  host.add_output(named("VENDARO Virtual Microphone"));
  host.add_output(unreadable());
  EXPECT_EQ(list_output_devices(host),
            (std::vector<AudioDevice>{
                AudioDevice::system_default(),
                dev("output:Unknown Output Device 1", "Unknown Output Device 1", false)}));
  auto inputs = list_input_devices(host);
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[1], dev("wasapi_loopback:VENDARO Virtual Microphone",
                           "VENDARO Virtual Microphone (Loopback)", true));
}

TEST(DeviceLists, JsonKeepsKeyOrderAndEscapes) {
  EXPECT_EQ(encode_device_list({AudioDevice::system_default(),
                                dev("input:Mic \"A\"\\1", "Mic \"A\"\\1", false),
                                dev("wasapi_loopback:Out", "Out (Loopback)", true)}),
            R"j([{"id":"default","name":"System Default","is_loopback":false},)j"
            R"j({"id":"input:Mic \"A\"\\1","name":"Mic \"A\"\\1","is_loopback":false},)j"
            R"j({"id":"wasapi_loopback:Out","name":"Out (Loopback)","is_loopback":true}])j");
  EXPECT_EQ(encode_device_list({}), "[]");
}

TEST(DeviceIds, StripPrefix) {
  struct Case {
    std::string_view id, word;
    tl::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"input:Mic", "input", "Mic"},
      {"input:a:b:c", "input", "a:b:c"},
      {"input:", "input", err("Invalid input device ID: input:")},
      {"output", "output", err("Invalid output device ID: output")},
      {"Input:Mic", "input", err("Invalid input device ID: Input:Mic")},
      {"", "output", err("Invalid output device ID: ")},
      {"wasapi_loopback:Out", "input", err("Invalid input device ID: wasapi_loopback:Out")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_device_id_prefix(c.id, c.word), c.want) << c.id;
  }
}

TEST(DeviceIds, ResolveErrors) {
  FakeHost host;
  host.add_input(named("Mic"));
  host.add_output(named("Out"));
  struct Case {
    std::string_view id;
    std::string input_error;
    std::string output_error;
  };
  const Case cases[] = {
      {"default", "Unknown input device ID: default", "Invalid output device ID: default"},
      {"input:", "Unknown input device ID: input:", "Invalid output device ID: input:"},
      {"output", "Unknown input device ID: output", "Invalid output device ID: output"},
      {"output:Out", "Unknown input device ID: output:Out", ""},
      {"input:Gone", "Device not found: Gone", "Invalid output device ID: input:Gone"},
      {"wasapi_loopback:Gone", "Device not found: Gone",
       "Invalid output device ID: wasapi_loopback:Gone"},
      {"output:Gone", "Unknown input device ID: output:Gone", "Device not found: Gone"},
      {"", "Unknown input device ID: ", "Invalid output device ID: "},
  };
  for (const auto& c : cases) {
    auto in = resolve_input_device(c.id, host);
    ASSERT_FALSE(in) << c.id;
    EXPECT_EQ(in.error(), c.input_error) << c.id;
    auto out = resolve_output_device(c.id, host);
    if (c.output_error.empty()) {
      EXPECT_TRUE(out) << c.id;
    } else {
      ASSERT_FALSE(out) << c.id;
      EXPECT_EQ(out.error(), c.output_error) << c.id;
    }
  }
}

TEST(DeviceIds, ResolveFindsByExactNameAndFlagsLoopback) {
  FakeHost host;
  host.add_input(named("Mic: USB"));
  host.add_output(named("Out"));
  auto mic = resolve_input_device("input:Mic: USB", host);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->device->name().value(), "Mic: USB");
  EXPECT_FALSE(mic->loopback);
  auto loop = resolve_input_device("wasapi_loopback:Out", host);
  ASSERT_TRUE(loop) << loop.error();
  EXPECT_TRUE(loop->loopback);
  EXPECT_EQ(loop->device->direction(), backend::Direction::Render);
  EXPECT_EQ(resolve_input_device("input:mic: usb", host).error(), "Device not found: mic: usb");
}

TEST(DeviceIds, SameNameSharesAnIdAndResolvesToTheFirst) {
  FakeHost host;
  auto first = named("Twin");
  first.default_config.sample_rate = 44100;
  host.add_input(first);
  host.add_input(named("Twin"));
  auto list = list_input_devices(host);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, list[2].id);
  auto r = resolve_input_device("input:Twin", host);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device->default_input_config()->sample_rate, 44100u);
}

TEST(DeviceIds, UnreadableNameIsSkippedWhenResolving) {
  FakeHost host;
  auto hidden = host.add_input(unreadable());
  host.add_input(named("Mic"));
  EXPECT_TRUE(resolve_input_device("input:Mic", host));
  EXPECT_EQ(resolve_input_device("input:hidden", host).error(), "Device not found: hidden");
}

TEST(DeviceIds, StoredIdSurvivesReplugging) {
  FakeHost host;
  auto a = host.add_input(named("A"));
  host.add_input(named("B"));
  host.remove(a);
  host.add_input(named("C"));
  host.add_input(named("A"));
  auto r = resolve_input_device("input:B", host);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device->name().value(), "B");
  EXPECT_TRUE(resolve_input_device("input:A", host));
  host.remove(r->device);
  EXPECT_EQ(resolve_input_device("input:B", host).error(), "Device not found: B");
}

TEST(DeviceIds, EnumerationFailuresWhileResolving) {
  FakeHost host;
  host.fail_input_listing("Connection refused");
  host.fail_output_listing("Timeout");
  EXPECT_EQ(resolve_input_device("input:Mic", host).error(),
            "Failed to get input devices: Connection refused");
  EXPECT_EQ(resolve_input_device("wasapi_loopback:Out", host).error(),
            "Failed to get output devices: Timeout");
  EXPECT_EQ(resolve_output_device("output:Out", host).error(),
            "Failed to get output devices: Timeout");
}

TEST(DefaultDevices, AnswerTheHostsDefaultsOrTheirErrors) {
  FakeHost host;
  EXPECT_EQ(default_audio_device(DeviceKind::Input, host).error(),
            "No default input device available");
  EXPECT_EQ(default_audio_device(DeviceKind::Output, host).error(), "No output device available");
  auto mic = host.add_input(named("Mic"));
  auto out = host.add_output(named("Out"));
  host.set_default_input(mic);
  host.set_default_output(out);
  EXPECT_EQ(default_audio_device(DeviceKind::Input, host).value()->name().value(), "Mic");
  EXPECT_EQ(default_audio_device(DeviceKind::Output, host).value()->name().value(), "Out");
}

TEST(Labels, NextFreeLabel) {
  struct Case {
    std::vector<std::string> existing;
    std::string want;
  };
  const Case cases[] = {
      {{}, "Sender 1"},
      {{"Sender 1", "Sender 3"}, "Sender 2"},
      {{"sender 1"}, "Sender 1"},
      {{"Sender 1", "Sender 2", "Sender 3"}, "Sender 4"},
      {{"Sender", "Sender 1 "}, "Sender 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_free_label("Sender", c.existing), c.want);
  EXPECT_EQ(next_free_label("Receiver", {"Receiver 1"}), "Receiver 2");
}

// --- default-device follower ------------------------------------------------------------------

// Stands for a capture session or a playback thread: opens its stream the way they do and
// follows every 50 ms of virtual time.
class Follower {
 public:
  Follower(FakeHost& host, DeviceKind kind) : host_(host), watch_(kind, clock_, host) {
    open_ = [this](const DevicePtr& device,
                   const DeviceLostFlag& lost) -> tl::expected<StreamSlot, std::string> {
      if (slot_ != nullptr || !host_.open_streams().empty()) old_stream_open_during_reopen_ = true;
      auto on_error = [lost](const backend::StreamError& e) {
        if (e.kind == backend::StreamErrorKind::DeviceNotAvailable) lost->store(true);
      };
      backend::StreamConfig config;
      auto stream = watch_.kind == DeviceKind::Input
                        ? device->build_input_stream(
                              config, [](std::span<const float>) {}, on_error)
                        : device->build_output_stream(
                              config, [](std::span<float>) {}, on_error);
      if (!stream) return tl::unexpected(stream.error());
      if (auto p = (*stream)->play(); !p) return tl::unexpected(p.error());
      ++opens_;
      return std::move(*stream);
    };
  }

  // The owner's first open on the default device.
  void start() {
    auto device = default_audio_device(watch_.kind, host_);
    ASSERT_TRUE(device) << device.error();
    auto s = open_(*device, watch_.device_lost);
    ASSERT_TRUE(s) << s.error();
    slot_ = std::move(*s);
    watch_.remember_current(**device);
    opens_ = 0;
  }

  void step() {
    clock_.advance(milliseconds(50));
    follow_default_device(watch_, slot_, open_);
  }
  // Steps until a reopen attempt changed the stream or `limit` passed; answers the time taken.
  milliseconds step_until_reopened(milliseconds limit) {
    auto before = opens_;
    milliseconds t{0};
    while (opens_ == before && t < limit) {
      step();
      t += milliseconds(50);
    }
    return t;
  }
  void steps_for(milliseconds d) {
    for (milliseconds t{0}; t < d; t += milliseconds(50)) step();
  }

  std::string stream_device() const {
    auto streams = host_.open_streams();
    return streams.size() == 1 ? streams[0].device : "<" + std::to_string(streams.size()) + ">";
  }

  core::ManualClock clock_;
  FakeHost& host_;
  DefaultDeviceWatch watch_;
  StreamSlot slot_;
  ReopenStream open_;
  int opens_ = 0;
  bool old_stream_open_during_reopen_ = false;
};

struct KindCase {
  DeviceKind kind;
  std::string tag, word;
};

class FollowerTest : public ::testing::TestWithParam<KindCase> {
 protected:
  DevicePtr add(FakeHost& host, std::string name) {
    return GetParam().kind == DeviceKind::Input ? host.add_input(named(std::move(name)))
                                                : host.add_output(named(std::move(name)));
  }
  void set_default(FakeHost& host, const DevicePtr& d) {
    if (GetParam().kind == DeviceKind::Input) {
      host.set_default_input(d);
    } else {
      host.set_default_output(d);
    }
  }
  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    for (auto& l : log_.lines()) out.push_back(l);
    return out;
  }
  LogLine switched(const std::string& name) const {
    return {spdlog::level::info,
            GetParam().tag + " Switched to the default " + GetParam().word + ": " + name};
  }
  LogLine couldnt(const std::string& error) const {
    return {spdlog::level::warn,
            GetParam().tag + " Couldn't open the default " + GetParam().word + ": " + error};
  }
  LogLine still(const std::string& error) const {
    return {spdlog::level::debug,
            GetParam().tag + " Default " + GetParam().word + " still unavailable: " + error};
  }
  std::string none_text() const {
    return GetParam().kind == DeviceKind::Input ? "No default input device available"
                                                : "No output device available";
  }

  LogCapture log_{"vendaro_lib::audio::devices"};
};

TEST_P(FollowerTest, DefaultChangeIsFollowedWithinOneCheck) {
  FakeHost host;
  auto a = add(host, "A");
  auto b = add(host, "B");
  set_default(host, a);
  Follower f(host, GetParam().kind);
  f.start();
  f.steps_for(milliseconds(300));
  EXPECT_EQ(f.opens_, 0);
  set_default(host, b);
  auto took = f.step_until_reopened(milliseconds(3000));
  EXPECT_LE(took, milliseconds(1050));
  EXPECT_EQ(f.stream_device(), "B");
  EXPECT_EQ(f.watch_.current_name, "B");
  EXPECT_FALSE(f.old_stream_open_during_reopen_);
  EXPECT_EQ(lines(), std::vector<LogLine>{switched("B")});
  // Settled: no further reopen while the default stays.
  f.steps_for(milliseconds(3000));
  EXPECT_EQ(f.opens_, 1);
}

TEST_P(FollowerTest, LostDeviceWaitsOneSecondFromTheLastSwitch) {
  FakeHost host;
  auto a = add(host, "A");
  auto b = add(host, "B");
  set_default(host, a);
  Follower f(host, GetParam().kind);
  f.start();
  f.steps_for(milliseconds(200));
  host.remove(a);
  set_default(host, b);
  EXPECT_TRUE(f.watch_.device_lost->load());
  f.steps_for(milliseconds(750));  // up to 950 ms after the open
  EXPECT_EQ(f.opens_, 0);
  f.step();  // 1000 ms
  EXPECT_EQ(f.opens_, 1);
  EXPECT_EQ(f.stream_device(), "B");
  EXPECT_FALSE(f.watch_.device_lost->load()) << "a fresh flag goes with the new stream";
}

TEST_P(FollowerTest, LostDeviceLongAfterTheSwitchIsReplacedAtTheNextStep) {
  FakeHost host;
  auto a = add(host, "A");
  auto b = add(host, "B");
  set_default(host, a);
  Follower f(host, GetParam().kind);
  f.start();
  f.steps_for(milliseconds(1200));  // one periodic check has passed, next at 2000 ms
  host.remove(a);
  set_default(host, b);
  f.step();
  EXPECT_EQ(f.opens_, 1);
  EXPECT_EQ(f.stream_device(), "B");
}

TEST_P(FollowerTest, NoDefaultWarnsOnceThenRetriesEverySecondAtDebug) {
  FakeHost host;
  auto a = add(host, "A");
  set_default(host, a);
  Follower f(host, GetParam().kind);
  f.start();
  host.remove(a);
  f.steps_for(milliseconds(1000));
  EXPECT_EQ(f.slot_, nullptr);
  EXPECT_EQ(f.watch_.current_name, std::nullopt);
  f.steps_for(milliseconds(2000));
  EXPECT_EQ(lines(),
            (std::vector<LogLine>{couldnt(none_text()), still(none_text()), still(none_text())}));
  auto c = add(host, "C");
  set_default(host, c);
  f.step_until_reopened(milliseconds(1100));
  EXPECT_EQ(f.stream_device(), "C");
  EXPECT_EQ(lines().back(), switched("C"));
}

TEST_P(FollowerTest, FailedOpenOnNewDefaultLeavesTheSlotEmptyAndRetries) {
  FakeHost host;
  auto a = add(host, "A");
  auto b = add(host, "B");
  host.update(b, [](FakeDeviceSpec& s) { s.build_error = "Device busy"; });
  set_default(host, a);
  Follower f(host, GetParam().kind);
  f.start();
  set_default(host, b);
  f.steps_for(milliseconds(1000));
  EXPECT_EQ(f.slot_, nullptr);
  EXPECT_TRUE(host.open_streams().empty());
  EXPECT_EQ(lines(), std::vector<LogLine>{couldnt("Device busy")});
  host.update(b, [](FakeDeviceSpec& s) { s.build_error.reset(); });
  f.steps_for(milliseconds(1000));
  EXPECT_EQ(f.stream_device(), "B");
  EXPECT_EQ(lines().back(), switched("B"));
}

TEST_P(FollowerTest, UnknownOrUnreadableDefaultKeepsTheStream) {
  FakeHost host;
  auto a = add(host, "A");
  auto b = add(host, "B");
  set_default(host, a);
  Follower f(host, GetParam().kind);
  f.start();
  set_default(host, nullptr);
  f.steps_for(milliseconds(2500));
  host.update(b, [](FakeDeviceSpec& s) { s.name_fails = true; });
  set_default(host, b);
  f.steps_for(milliseconds(2500));
  EXPECT_EQ(f.opens_, 0);
  EXPECT_EQ(f.stream_device(), "A");
  EXPECT_TRUE(lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FollowerTest,
                         ::testing::Values(KindCase{DeviceKind::Input, "[SENDER]", "input"},
                                           KindCase{DeviceKind::Output, "[RECEIVER]", "output"}),
                         [](const auto& p) {
                           return p.param.kind == DeviceKind::Input ? "Input" : "Output";
                         });

TEST(DefaultDeviceWatch, RememberCurrentTakesNameAndSchedulesTheCheck) {
  FakeHost host;
  core::ManualClock clock;
  DefaultDeviceWatch w(DeviceKind::Input, clock, host);
  EXPECT_EQ(w.current_name, std::nullopt);
  EXPECT_EQ(w.last_switch, clock.now());
  EXPECT_EQ(w.next_check, clock.now());
  clock.advance(milliseconds(70));
  auto hidden = host.add_input(unreadable());
  w.remember_current(*hidden);
  EXPECT_EQ(w.current_name, "");
  EXPECT_EQ(w.last_switch, clock.now());
  EXPECT_EQ(w.next_check, clock.now() + std::chrono::seconds(1));
}

}  // namespace
}  // namespace vendaro::audio
