#pragma once

#include "audio/backend/backend.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vendaro::audio::backend {

// F32 stereo over 8 to 192 kHz.
std::vector<ConfigRange> default_fake_ranges();

// What a fake device is and how it misbehaves.
struct FakeDeviceSpec {
  std::string name;
  bool name_fails = false;
  StreamConfig default_config{2, 48000, SampleFormat::F32, 480};
  std::optional<std::string> default_config_error;
  std::vector<ConfigRange> ranges = default_fake_ranges();
  std::optional<std::string> ranges_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

struct FakeStreamInfo {
  std::string device;  // the device's scripted name
  bool capture = true;
  bool loopback = false;
  StreamConfig config;
  bool playing = false;
  bool dead = false;  // its device went away
};

// A scripted host for unit tests. Devices, defaults and failures are set by the test; audio
// moves only when the test pumps it, and the pumping thread stands for the backend's thread.
// Devices handed out keep working after the host is gone (they then behave as removed).
class FakeHost final : public Host {
 public:
  FakeHost();
  ~FakeHost() override;
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Devices are listed in the order they were added.
  DevicePtr add_input(FakeDeviceSpec spec);
  DevicePtr add_output(FakeDeviceSpec spec);
  // Changes a device's script in place (its name, failures, configs).
  void update(const DevicePtr& device, const std::function<void(FakeDeviceSpec&)>& change);
  // The device leaves the lists and the defaults; each of its open streams reports
  // DeviceNotAvailable once, on this thread, and gets no more audio.
  void remove(const DevicePtr& device);
  // Null: there is no default device of that direction.
  void set_default_input(const DevicePtr& device);
  void set_default_output(const DevicePtr& device);
  // Makes the listing of a direction fail with this text (nullopt: succeed again).
  void fail_input_listing(std::optional<std::string> error);
  void fail_output_listing(std::optional<std::string> error);
  // Hands `error` to the error callback of every open stream on the device.
  void raise_stream_error(const DevicePtr& device, const StreamError& error);

  // Gives `samples` (in the streams' own interleaving) to every playing capture stream that
  // records this capture device. Answers how many streams took them.
  std::size_t push_capture(const DevicePtr& input, std::span<const float> samples);
  // Asks every playing output stream on this render device for `frames` frames and answers
  // their sum in the device's default channel count (a stream's channel c lands on device
  // channel c; channels either side lacks are silent). The sum is also given to every playing
  // loopback capture of the device, adapted the same way to the capture's channel count.
  std::vector<float> render(const DevicePtr& output, std::size_t frames);

  // Streams not yet destroyed, in the order they were built.
  std::vector<FakeStreamInfo> open_streams() const;
  // Streams built so far, destroyed or not.
  std::size_t built_stream_count() const;

  std::string_view id() const override { return "fake"; }
  tl::expected<std::vector<DevicePtr>, std::string> input_devices() override;
  tl::expected<std::vector<DevicePtr>, std::string> output_devices() override;
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vendaro::audio::backend
