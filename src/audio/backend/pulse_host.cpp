#include "audio/backend/pulse_host.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <climits>
#include <thread>
#include <utility>

#include "audio/dsp/channels.h"
#include "core/thread_group.h"

namespace vendaro::audio::backend {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view TIMEOUT_TEXT = "The sound server did not answer in time";
constexpr std::uint32_t MIN_RATE = 8000;

std::string connect_error(int err) {
  return fmt::format("Couldn't connect to the sound server: {}", pa_strerror(err));
}

struct DeviceInfo {
  Direction direction = Direction::Capture;
  std::string pa_name;
  std::string description;
  // The source a capture stream records: the source itself, or a sink's monitor.
  std::string record_from;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

template <class Info>
DeviceInfo info_from(const Info& i, Direction direction) {
  DeviceInfo d;
  d.direction = direction;
  d.pa_name = i.name ? i.name : "";
  d.description = (i.description && *i.description) ? i.description : d.pa_name;
  d.spec = i.sample_spec;
  d.map = i.channel_map;
  return d;
}

DeviceInfo source_info(const pa_source_info& i) {
  DeviceInfo d = info_from(i, Direction::Capture);
  d.record_from = d.pa_name;
  return d;
}

DeviceInfo sink_info(const pa_sink_info& i) {
  DeviceInfo d = info_from(i, Direction::Render);
  d.record_from = i.monitor_source_name ? i.monitor_source_name : "";
  return d;
}

// One short-lived connection on a private, non-threaded main loop. Callbacks only run inside
// run_until, so results can live on the caller's stack.
class Query {
 public:
  explicit Query(const PulseHost::Options& options) : deadline_(Clock::now() + options.timeout) {
    loop_ = pa_mainloop_new();
    if (loop_ != nullptr)
      context_ = pa_context_new(pa_mainloop_get_api(loop_), options.app_name.c_str());
  }
  ~Query() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  tl::expected<void, std::string> connect() {
    if (context_ == nullptr) return tl::unexpected(connect_error(PA_ERR_INTERNAL));
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return tl::unexpected(connect_error(pa_context_errno(context_)));
    }
    bool done = run_until([this] {
      auto s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!done) return tl::unexpected(std::string(TIMEOUT_TEXT));
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return tl::unexpected(connect_error(pa_context_errno(context_)));
    }
    return {};
  }

  // Runs an operation to its end; `failed` is its callback's own error flag.
  tl::expected<void, std::string> finish(pa_operation* op, const bool& failed) {
    if (op == nullptr) return tl::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
    bool done = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) return tl::unexpected(std::string(TIMEOUT_TEXT));
    if (failed) return tl::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
    return {};
  }

  pa_context* context() const { return context_; }

 private:
  template <class Done>
  bool run_until(Done done) {
    while (!done()) {
      auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0) {
        return false;
      }
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct Collected {
  std::vector<DeviceInfo> devices;
  bool failed = false;
};

void on_source(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* out = static_cast<Collected*>(userdata);
  if (eol < 0) out->failed = true;
  if (eol != 0 || i == nullptr) return;
  // Monitors are not inputs, not even as the default: they are offered as the loopback of their
  // sink, and a mic-less machine's automatic default monitor would loop the speakers back.
  if (i->monitor_of_sink != PA_INVALID_INDEX) return;
  out->devices.push_back(source_info(*i));
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
  auto* out = static_cast<Collected*>(userdata);
  if (eol < 0) out->failed = true;
  if (eol != 0 || i == nullptr) return;
  out->devices.push_back(sink_info(*i));
}

struct ServerDefaults {
  std::string sink;
  std::string source;
  bool failed = false;
};

void on_server_info(pa_context*, const pa_server_info* i, void* userdata) {
  auto* out = static_cast<ServerDefaults*>(userdata);
  if (i == nullptr) {
    out->failed = true;
    return;
  }
  out->sink = i->default_sink_name ? i->default_sink_name : "";
  out->source = i->default_source_name ? i->default_source_name : "";
}

tl::expected<std::vector<DeviceInfo>, std::string> list(const PulseHost::Options& options,
                                                        Direction direction) {
  Query q(options);
  if (auto c = q.connect(); !c) return tl::unexpected(c.error());
  Collected out;
  pa_operation* op = direction == Direction::Capture
                         ? pa_context_get_source_info_list(q.context(), on_source, &out)
                         : pa_context_get_sink_info_list(q.context(), on_sink, &out);
  if (auto r = q.finish(op, out.failed); !r) return tl::unexpected(r.error());
  return out.devices;
}

std::optional<DeviceInfo> default_device(const PulseHost::Options& options, Direction direction) {
  Query q(options);
  if (!q.connect()) return std::nullopt;
  ServerDefaults defaults;
  if (!q.finish(pa_context_get_server_info(q.context(), on_server_info, &defaults),
                defaults.failed)) {
    return std::nullopt;
  }
  const std::string& name = direction == Direction::Capture ? defaults.source : defaults.sink;
  if (name.empty()) return std::nullopt;
  Collected out;
  pa_operation* op =
      direction == Direction::Capture
          ? pa_context_get_source_info_by_name(q.context(), name.c_str(), on_source, &out)
          : pa_context_get_sink_info_by_name(q.context(), name.c_str(), on_sink, &out);
  if (!q.finish(op, out.failed) || out.devices.empty()) return std::nullopt;
  return out.devices.front();
}

// --- streams --------------------------------------------------------------------------------

// Everything one stream owns. Lives on the heap so that the loop's callbacks have a stable
// pointer; the loop thread only touches it with the loop lock held.
struct StreamCore {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  bool capture = true;
  // Of the stream as the server carries it: the device's own channels when `convert`.
  std::size_t frame_bytes = 4;
  // At most this much per callback: one period, whole frames.
  std::size_t period_bytes = 4;
  // One or two channels on a device with another count are converted here rather than by the
  // server, since servers mix channels with different weights. Buffers hold one period.
  bool convert = false;
  unsigned device_channels = 2;
  unsigned caller_channels = 2;
  std::vector<float> caller_block;
  std::vector<float> stereo_block;
  std::chrono::milliseconds timeout{2000};
  InputCallback on_input;
  OutputCallback on_output;
  ErrorCallback on_error;
  bool established = false;
  bool gone_reported = false;
  int op_success = 0;

  StreamCore() = default;
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  ~StreamCore() {
    if (loop == nullptr) return;
    pa_threaded_mainloop_lock(loop);
    if (stream != nullptr) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context != nullptr) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  void report_gone(int err) {
    if (gone_reported) return;
    gone_reported = true;
    if (on_error) {
      on_error({StreamErrorKind::DeviceNotAvailable,
                fmt::format("{} ({})", DEVICE_NOT_AVAILABLE_TEXT, pa_strerror(err))});
    }
  }

  // With the loop lock held: waits until `done` or the stream's timeout.
  template <class Done>
  bool wait(Done done) {
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{loop};
    auto ring = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
      auto* a = static_cast<Alarm*>(userdata);
      a->rang = true;
      pa_threaded_mainloop_signal(a->loop, 0);
    };
    auto usec = static_cast<pa_usec_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    pa_time_event* ev = pa_context_rttime_new(context, pa_rtclock_now() + usec, ring, &alarm);
    if (ev == nullptr) return done();
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop);
    pa_threaded_mainloop_get_api(loop)->time_free(ev);
    return done();
  }
};

void on_context_state(pa_context* c, void* userdata) {
  auto* core = static_cast<StreamCore*>(userdata);
  pa_threaded_mainloop_signal(core->loop, 0);
  if (core->established && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
    core->report_gone(pa_context_errno(c));
  }
}

void on_stream_state(pa_stream* s, void* userdata) {
  auto* core = static_cast<StreamCore*>(userdata);
  pa_threaded_mainloop_signal(core->loop, 0);
  // With DONT_MOVE the server kills the stream when its device goes; any failure of an
  // established stream leaves it dead, so it is reported the same way.
  if (core->established && pa_stream_get_state(s) == PA_STREAM_FAILED) {
    core->report_gone(pa_context_errno(core->context));
  }
}

void on_readable(pa_stream* s, std::size_t, void* userdata) {
  auto* core = static_cast<StreamCore*>(userdata);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (no data) carries nothing to pass on. A backlog (after a stall) goes out in
    // period-sized pieces, so callers' buffers sized for a couple of periods suffice.
    std::size_t whole = bytes - bytes % core->frame_bytes;
    if (data != nullptr && core->on_input) {
      const auto* at = static_cast<const std::uint8_t*>(data);
      for (std::size_t done = 0; done < whole;) {
        std::size_t n = std::min(core->period_bytes, whole - done);
        std::span<const float> block(reinterpret_cast<const float*>(at + done), n / sizeof(float));
        if (core->convert) {
          core->caller_block.clear();
          convert_input_channels(block, core->device_channels, core->caller_channels,
                                 core->caller_block);
          block = core->caller_block;
        }
        core->on_input(block);
        done += n;
      }
    }
    pa_stream_drop(s);
  }
}

void on_writable(pa_stream* s, std::size_t requested, void* userdata) {
  auto* core = static_cast<StreamCore*>(userdata);
  while (requested >= core->frame_bytes) {
    void* data = nullptr;
    std::size_t bytes = std::min(requested, core->period_bytes);
    if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) return;
    bytes = std::min({bytes, requested, core->period_bytes});
    bytes -= bytes % core->frame_bytes;
    if (bytes == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    std::span<float> out(static_cast<float*>(data), bytes / sizeof(float));
    if (!core->on_output) {
      std::fill(out.begin(), out.end(), 0.0f);
    } else if (!core->convert) {
      core->on_output(out);
    } else {
      std::span<float> mine(core->caller_block.data(),
                            bytes / core->frame_bytes * core->caller_channels);
      core->on_output(mine);
      std::span<const float> stereo = mine;
      if (core->caller_channels == 1) {
        core->stereo_block.clear();
        convert_input_channels(mine, 1, 2, core->stereo_block);
        stereo = core->stereo_block;
      }
      spread_stereo_to_device(stereo, out, core->device_channels);
    }
    if (pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    requested -= bytes;
  }
}

void on_success(pa_stream*, int success, void* userdata) {
  auto* core = static_cast<StreamCore*>(userdata);
  core->op_success = success;
  pa_threaded_mainloop_signal(core->loop, 0);
}

// Streams closed from the loop's own thread are closed on one of these, which the process joins
// when it ends.
core::ThreadGroup& stream_closers() {
  static core::ThreadGroup closers;
  return closers;
}

class PulseStream final : public Stream {
 public:
  explicit PulseStream(std::unique_ptr<StreamCore> core) : core_(std::move(core)) {}

  ~PulseStream() override {
    // Closing from the loop's own thread would wait for itself: let another thread do it once
    // the running callback has returned.
    if (core_ && pa_threaded_mainloop_in_thread(core_->loop)) {
      stream_closers().reap();
      stream_closers().spawn(
          [core = std::shared_ptr<StreamCore>(std::move(core_))]() mutable { core.reset(); });
    }
  }

  tl::expected<void, std::string> play() override {
    StreamCore& c = *core_;
    pa_threaded_mainloop_lock(c.loop);
    tl::expected<void, std::string> result;
    if (pa_stream_get_state(c.stream) != PA_STREAM_READY) {
      result = tl::unexpected(fmt::format("{}", DEVICE_NOT_AVAILABLE_TEXT));
    } else {
      c.op_success = 0;
      pa_operation* op = pa_stream_cork(c.stream, 0, on_success, &c);
      if (op == nullptr) {
        result = tl::unexpected(std::string(pa_strerror(pa_context_errno(c.context))));
      } else {
        bool done = c.wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!done) {
          result = tl::unexpected(std::string(TIMEOUT_TEXT));
        } else if (c.op_success == 0) {
          result = tl::unexpected(std::string(pa_strerror(pa_context_errno(c.context))));
        }
      }
    }
    pa_threaded_mainloop_unlock(c.loop);
    return result;
  }

 private:
  std::unique_ptr<StreamCore> core_;
};

tl::expected<std::unique_ptr<Stream>, std::string> open_stream(
    const DeviceInfo& device, bool capture, const StreamConfig& config,
    const PulseHost::Options& options, InputCallback on_input, OutputCallback on_output,
    ErrorCallback on_error) {
  if (config.format != SampleFormat::F32) {
    return tl::unexpected(
        fmt::format("Unsupported sample format {} (only F32 streams)", to_string(config.format)));
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate,
                      static_cast<std::uint8_t>(std::min<unsigned>(config.channels, 255))};
  if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return tl::unexpected(fmt::format("Unsupported stream configuration ({})", to_string(config)));
  }
  // Other counts are left to the server.
  const bool convert = config.channels != device.spec.channels && config.channels <= 2 &&
                       device.spec.channels > 0 && pa_channel_map_valid(&device.map);
  if (convert) spec.channels = device.spec.channels;
  pa_channel_map map{};
  if (spec.channels == device.spec.channels && pa_channel_map_valid(&device.map)) {
    map = device.map;
  } else if (pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
    return tl::unexpected(fmt::format("Unsupported stream configuration ({})", to_string(config)));
  }

  auto core = std::make_unique<StreamCore>();
  core->capture = capture;
  core->frame_bytes = pa_frame_size(&spec);
  core->period_bytes = std::max(core->frame_bytes, pa_usec_to_bytes(10'000, &spec));
  core->convert = convert;
  core->device_channels = spec.channels;
  core->caller_channels = config.channels;
  if (convert) {
    std::size_t period_frames = core->period_bytes / core->frame_bytes;
    core->caller_block.resize(period_frames * config.channels);
    core->caller_block.reserve(period_frames * 2);
    core->stereo_block.reserve(period_frames * 2);
  }
  core->timeout = options.timeout;
  core->on_input = std::move(on_input);
  core->on_output = std::move(on_output);
  core->on_error = std::move(on_error);
  core->loop = pa_threaded_mainloop_new();
  if (core->loop == nullptr) return tl::unexpected(connect_error(PA_ERR_INTERNAL));
  pa_threaded_mainloop_set_name(core->loop, capture ? "pa-capture" : "pa-playback");
  core->context =
      pa_context_new(pa_threaded_mainloop_get_api(core->loop), options.app_name.c_str());
  if (core->context == nullptr) return tl::unexpected(connect_error(PA_ERR_INTERNAL));
  pa_context_set_state_callback(core->context, on_context_state, core.get());
  if (pa_threaded_mainloop_start(core->loop) < 0) {
    return tl::unexpected(connect_error(PA_ERR_INTERNAL));
  }

  StreamCore& c = *core;
  pa_threaded_mainloop_lock(c.loop);
  auto fail = [&](std::string text) -> tl::expected<std::unique_ptr<Stream>, std::string> {
    pa_threaded_mainloop_unlock(c.loop);
    return tl::unexpected(std::move(text));
  };

  if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(connect_error(pa_context_errno(c.context)));
  }
  bool ready = c.wait([&c] {
    auto s = pa_context_get_state(c.context);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (!ready) return fail(std::string(TIMEOUT_TEXT));
  if (pa_context_get_state(c.context) != PA_CONTEXT_READY) {
    return fail(connect_error(pa_context_errno(c.context)));
  }

  c.stream =
      pa_stream_new(c.context, capture ? "Vendaro capture" : "Vendaro playback", &spec, &map);
  if (c.stream == nullptr) return fail(std::string(pa_strerror(pa_context_errno(c.context))));
  pa_stream_set_state_callback(c.stream, on_stream_state, &c);
  if (capture) {
    pa_stream_set_read_callback(c.stream, on_readable, &c);
  } else {
    pa_stream_set_write_callback(c.stream, on_writable, &c);
  }

  // About 10 ms per callback; the server keeps the latency small when asked to adjust it.
  auto period_bytes = static_cast<std::uint32_t>(c.period_bytes);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = capture ? static_cast<std::uint32_t>(-1) : period_bytes;
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = capture ? period_bytes : static_cast<std::uint32_t>(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_START_CORKED);
  int rc = capture ? pa_stream_connect_record(c.stream, device.record_from.c_str(), &attr, flags)
                   : pa_stream_connect_playback(c.stream, device.pa_name.c_str(), &attr, flags,
                                                nullptr, nullptr);
  if (rc < 0) return fail(std::string(pa_strerror(pa_context_errno(c.context))));
  ready = c.wait([&c] {
    auto s = pa_stream_get_state(c.stream);
    return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
  });
  if (!ready) return fail(std::string(TIMEOUT_TEXT));
  if (pa_stream_get_state(c.stream) != PA_STREAM_READY) {
    return fail(std::string(pa_strerror(pa_context_errno(c.context))));
  }
  c.established = true;
  pa_threaded_mainloop_unlock(c.loop);
  return std::make_unique<PulseStream>(std::move(core));
}

// --- devices --------------------------------------------------------------------------------

std::vector<ConfigRange> ranges_for(const DeviceInfo& d) {
  std::vector<ConfigRange> out;
  // The server converts the rate, so any rate works; one or two channels are converted on our
  // side of the stream. The device's own count comes first.
  for (std::uint16_t ch :
       {static_cast<std::uint16_t>(d.spec.channels), std::uint16_t{2}, std::uint16_t{1}}) {
    if (ch == 0) continue;
    bool seen =
        std::any_of(out.begin(), out.end(), [ch](const auto& r) { return r.channels == ch; });
    if (!seen) out.push_back({ch, MIN_RATE, PA_RATE_MAX, SampleFormat::F32});
  }
  return out;
}

class PulseDevice final : public Device {
 public:
  PulseDevice(DeviceInfo info, PulseHost::Options options)
      : info_(std::move(info)), options_(std::move(options)) {}

  Direction direction() const override { return info_.direction; }
  tl::expected<std::string, std::string> name() const override { return info_.description; }

  tl::expected<StreamConfig, std::string> default_input_config() const override {
    if (info_.direction != Direction::Capture) return not_supported<StreamConfig>();
    return native_config();
  }
  tl::expected<StreamConfig, std::string> default_output_config() const override {
    if (info_.direction != Direction::Render) return not_supported<StreamConfig>();
    return native_config();
  }
  tl::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const override {
    if (info_.direction != Direction::Capture) return not_supported<std::vector<ConfigRange>>();
    return ranges_for(info_);
  }
  tl::expected<std::vector<ConfigRange>, std::string> supported_output_configs() const override {
    if (info_.direction != Direction::Render) return not_supported<std::vector<ConfigRange>>();
    return ranges_for(info_);
  }

  tl::expected<std::unique_ptr<Stream>, std::string> build_input_stream(
      const StreamConfig& config, InputCallback data, ErrorCallback error) override {
    if (info_.record_from.empty()) {
      return tl::unexpected(std::string(STREAM_TYPE_NOT_SUPPORTED_TEXT));
    }
    return open_stream(info_, true, config, options_, std::move(data), nullptr, std::move(error));
  }

  tl::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamConfig& config, OutputCallback data, ErrorCallback error) override {
    if (info_.direction != Direction::Render) {
      return tl::unexpected(std::string(STREAM_TYPE_NOT_SUPPORTED_TEXT));
    }
    return open_stream(info_, false, config, options_, nullptr, std::move(data), std::move(error));
  }

 private:
  template <class T>
  static tl::expected<T, std::string> not_supported() {
    return tl::unexpected(std::string(STREAM_TYPE_NOT_SUPPORTED_TEXT));
  }
  StreamConfig native_config() const {
    return {info_.spec.channels, info_.spec.rate, SampleFormat::F32, info_.spec.rate / 100};
  }

  DeviceInfo info_;
  PulseHost::Options options_;
};

std::vector<DevicePtr> wrap(std::vector<DeviceInfo> infos, const PulseHost::Options& options) {
  std::vector<DevicePtr> out;
  out.reserve(infos.size());
  for (auto& i : infos) out.push_back(std::make_shared<PulseDevice>(std::move(i), options));
  return out;
}

}  // namespace

PulseHost::PulseHost(Options options) : options_(std::move(options)) {}

tl::expected<std::vector<DevicePtr>, std::string> PulseHost::input_devices() {
  return list(options_, Direction::Capture).map([this](auto infos) {
    return wrap(std::move(infos), options_);
  });
}

tl::expected<std::vector<DevicePtr>, std::string> PulseHost::output_devices() {
  return list(options_, Direction::Render).map([this](auto infos) {
    return wrap(std::move(infos), options_);
  });
}

DevicePtr PulseHost::default_input_device() {
  auto d = default_device(options_, Direction::Capture);
  if (!d) return nullptr;
  return std::make_shared<PulseDevice>(std::move(*d), options_);
}

DevicePtr PulseHost::default_output_device() {
  auto d = default_device(options_, Direction::Render);
  if (!d) return nullptr;
  return std::make_shared<PulseDevice>(std::move(*d), options_);
}

}  // namespace vendaro::audio::backend
