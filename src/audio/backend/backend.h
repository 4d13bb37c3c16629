#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro::audio::backend {

// The sound layer under the device lists and the streams. A Host hands out Device snapshots; a
// Device opens f32 streams whose callbacks run on the backend's own thread. Every call may block
// for a bounded time while the sound server answers; none blocks forever.

enum class Direction { Capture, Render };

enum class SampleFormat { I16, I32, F32 };
std::string_view to_string(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  // Frames per callback the backend aims at; absent: the backend's choice.
  std::optional<std::uint32_t> buffer_frames;

  bool operator==(const StreamConfig&) const = default;
};
// "2 ch, 48000 Hz, F32, buffer 480 frames" (or "buffer default").
std::string to_string(const StreamConfig& config);

// A set of configurations a device accepts: one channel count and format over a rate range.
struct ConfigRange {
  std::uint16_t channels = 2;
  std::uint32_t min_rate = 48000;
  std::uint32_t max_rate = 48000;
  SampleFormat format = SampleFormat::F32;

  bool operator==(const ConfigRange&) const = default;
};

enum class StreamErrorKind {
  // The device went away (unplugged, module unloaded, server gone): the stream is dead.
  DeviceNotAvailable,
  Other,
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::string message;  // for logs
};

inline constexpr std::string_view DEVICE_NOT_AVAILABLE_TEXT =
    "The requested device is no longer available";
inline constexpr std::string_view STREAM_TYPE_NOT_SUPPORTED_TEXT =
    "The requested stream type is not supported by the device";

// Interleaved f32 samples, whole frames, a block of varying size near the backend's period.
// Called on the backend's thread; must not block on anything slower than a short lock, and
// must not destroy its own stream.
using InputCallback = std::function<void(std::span<const float> samples)>;
// Fill the whole buffer (interleaved, whole frames).
using OutputCallback = std::function<void(std::span<float> samples)>;
// Called on the backend's thread; a stream reports at most one DeviceNotAvailable.
using ErrorCallback = std::function<void(const StreamError& error)>;

// An open stream. Destroying it closes it: once the destructor returns no callback of it runs
// any more (the destructor waits for a callback in progress).
class Stream {
 public:
  virtual ~Stream() = default;
  // Starts the flow of callbacks (a stream is built paused).
  virtual tl::expected<void, std::string> play() = 0;
};

// A device as it was when listed. Its streams are tied to this very device: they never move
// to another one, and report DeviceNotAvailable when it goes.
class Device {
 public:
  virtual ~Device() = default;
  virtual Direction direction() const = 0;
  // The name users see; can fail on backends that read it lazily.
  virtual tl::expected<std::string, std::string> name() const = 0;
  // Capture devices have an input config, render devices an output config; the other
  // direction answers STREAM_TYPE_NOT_SUPPORTED_TEXT.
  virtual tl::expected<StreamConfig, std::string> default_input_config() const = 0;
  virtual tl::expected<StreamConfig, std::string> default_output_config() const = 0;
  virtual tl::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const = 0;
  virtual tl::expected<std::vector<ConfigRange>, std::string> supported_output_configs() const = 0;
  // On a capture device: records it. On a render device: records what it plays (loopback).
  virtual tl::expected<std::unique_ptr<Stream>, std::string> build_input_stream(
      const StreamConfig& config, InputCallback data, ErrorCallback error) = 0;
  // Render devices only.
  virtual tl::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamConfig& config, OutputCallback data, ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

// Thread-safe. Lists come in the backend's own order.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::string_view id() const = 0;
  virtual tl::expected<std::vector<DevicePtr>, std::string> input_devices() = 0;
  virtual tl::expected<std::vector<DevicePtr>, std::string> output_devices() = 0;
  // Null when there is none (or the server cannot be reached).
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
};

// The process's host: the platform backend, unless a test put another in place.
Host& default_host();

// For tests: makes `host` the default host for the scope's lifetime. Set it before the code
// under test starts its threads.
class ScopedDefaultHost {
 public:
  explicit ScopedDefaultHost(Host& host);
  ~ScopedDefaultHost();
  ScopedDefaultHost(const ScopedDefaultHost&) = delete;
  ScopedDefaultHost& operator=(const ScopedDefaultHost&) = delete;

 private:
  Host* previous_;
};

}  // namespace vendaro::audio::backend
