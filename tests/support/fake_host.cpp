#include "support/fake_host.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

namespace vendaro::audio::backend {

namespace {

struct DeviceCore {
  Direction direction = Direction::Capture;
  FakeDeviceSpec spec;  // under State::mutex
  bool removed = false;
};

struct StreamCore {
  std::shared_ptr<DeviceCore> device;
  bool capture = true;
  bool loopback = false;
  StreamConfig config;
  // Held while a callback runs; closing takes it, so no callback outlives the stream.
  std::mutex callback_mutex;
  InputCallback on_input;
  OutputCallback on_output;
  ErrorCallback on_error;
  bool closed = false;  // under callback_mutex
  std::atomic<bool> playing{false};
  std::atomic<bool> dead{false};
};

// Device channel c <- source channel c; missing channels are silent.
void adapt(std::span<const float> src, std::size_t src_ch, std::size_t dst_ch, std::size_t frames,
           std::vector<float>& out, bool add) {
  out.resize(frames * dst_ch, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < dst_ch; ++c) {
      float v = c < src_ch && f * src_ch + c < src.size() ? src[f * src_ch + c] : 0.0f;
      if (add) {
        out[f * dst_ch + c] += v;
      } else {
        out[f * dst_ch + c] = v;
      }
    }
  }
}

}  // namespace

std::vector<ConfigRange> default_fake_ranges() {
  return {ConfigRange{2, 8000, 192000, SampleFormat::F32}};
}

struct FakeHost::State {
  mutable std::mutex mutex;
  bool host_gone = false;
  std::vector<std::shared_ptr<DeviceCore>> inputs;
  std::vector<std::shared_ptr<DeviceCore>> outputs;
  std::shared_ptr<DeviceCore> default_input;
  std::shared_ptr<DeviceCore> default_output;
  std::optional<std::string> input_listing_error;
  std::optional<std::string> output_listing_error;
  std::vector<std::weak_ptr<StreamCore>> streams;
  std::size_t built = 0;

  // Streams on a device still open, without holding the state lock while calling them.
  std::vector<std::shared_ptr<StreamCore>> streams_on(const DeviceCore* device) const {
    std::vector<std::shared_ptr<StreamCore>> out;
    std::lock_guard l(mutex);
    for (const auto& w : streams) {
      if (auto s = w.lock(); s && s->device.get() == device) out.push_back(std::move(s));
    }
    return out;
  }
};

namespace {

class FakeStream final : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeHost::State> state, std::shared_ptr<StreamCore> core)
      : state_(std::move(state)), core_(std::move(core)) {}

  ~FakeStream() override {
    {
      std::lock_guard l(core_->callback_mutex);
      core_->closed = true;
      core_->on_input = nullptr;
      core_->on_output = nullptr;
      core_->on_error = nullptr;
    }
    std::lock_guard l(state_->mutex);
    auto& v = state_->streams;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [this](const auto& w) {
                             auto s = w.lock();
                             return !s || s == core_;
                           }),
            v.end());
  }

  tl::expected<void, std::string> play() override {
    {
      std::lock_guard l(state_->mutex);
      if (core_->device->spec.play_error) return tl::unexpected(*core_->device->spec.play_error);
    }
    if (core_->dead) return tl::unexpected(std::string(DEVICE_NOT_AVAILABLE_TEXT));
    core_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<FakeHost::State> state_;
  std::shared_ptr<StreamCore> core_;
};

class FakeDevice final : public Device {
 public:
  FakeDevice(std::shared_ptr<FakeHost::State> state, std::shared_ptr<DeviceCore> core)
      : state_(std::move(state)), core_(std::move(core)) {}

  const std::shared_ptr<DeviceCore>& core() const { return core_; }

  Direction direction() const override { return core_->direction; }

  tl::expected<std::string, std::string> name() const override {
    std::lock_guard l(state_->mutex);
    if (core_->spec.name_fails) return tl::unexpected(std::string("The device name is unreadable"));
    return core_->spec.name;
  }

  tl::expected<StreamConfig, std::string> default_input_config() const override {
    return default_config(Direction::Capture);
  }
  tl::expected<StreamConfig, std::string> default_output_config() const override {
    return default_config(Direction::Render);
  }
  tl::expected<std::vector<ConfigRange>, std::string> supported_input_configs() const override {
    return ranges(Direction::Capture);
  }
  tl::expected<std::vector<ConfigRange>, std::string> supported_output_configs() const override {
    return ranges(Direction::Render);
  }

  tl::expected<std::unique_ptr<Stream>, std::string> build_input_stream(
      const StreamConfig& config, InputCallback data, ErrorCallback error) override {
    return build(config, true, std::move(data), nullptr, std::move(error));
  }

  tl::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamConfig& config, OutputCallback data, ErrorCallback error) override {
    if (core_->direction != Direction::Render) {
      return tl::unexpected(std::string(STREAM_TYPE_NOT_SUPPORTED_TEXT));
    }
    return build(config, false, nullptr, std::move(data), std::move(error));
  }

 private:
  tl::expected<StreamConfig, std::string> default_config(Direction d) const {
    std::lock_guard l(state_->mutex);
    if (core_->direction != d) return tl::unexpected(std::string(STREAM_TYPE_NOT_SUPPORTED_TEXT));
    if (core_->spec.default_config_error) return tl::unexpected(*core_->spec.default_config_error);
    return core_->spec.default_config;
  }

  tl::expected<std::vector<ConfigRange>, std::string> ranges(Direction d) const {
    std::lock_guard l(state_->mutex);
    if (core_->direction != d) return tl::unexpected(std::string(STREAM_TYPE_NOT_SUPPORTED_TEXT));
    if (core_->spec.ranges_error) return tl::unexpected(*core_->spec.ranges_error);
    return core_->spec.ranges;
  }

  tl::expected<std::unique_ptr<Stream>, std::string> build(const StreamConfig& config, bool capture,
                                                           InputCallback in, OutputCallback out,
                                                           ErrorCallback error) {
    auto s = std::make_shared<StreamCore>();
    s->device = core_;
    s->capture = capture;
    s->loopback = capture && core_->direction == Direction::Render;
    s->config = config;
    s->on_input = std::move(in);
    s->on_output = std::move(out);
    s->on_error = std::move(error);
    std::lock_guard l(state_->mutex);
    if (core_->removed || state_->host_gone) {
      return tl::unexpected(std::string(DEVICE_NOT_AVAILABLE_TEXT));
    }
    if (core_->spec.build_error) return tl::unexpected(*core_->spec.build_error);
    if (config.channels == 0) return tl::unexpected(std::string("Invalid channel count 0"));
    state_->streams.push_back(s);
    ++state_->built;
    return std::make_unique<FakeStream>(state_, std::move(s));
  }

  std::shared_ptr<FakeHost::State> state_;
  std::shared_ptr<DeviceCore> core_;
};

std::shared_ptr<DeviceCore> core_of(const DevicePtr& device) {
  auto* fake = dynamic_cast<FakeDevice*>(device.get());
  return fake ? fake->core() : nullptr;
}

void report(StreamCore& s, const StreamError& error) {
  std::lock_guard l(s.callback_mutex);
  if (!s.closed && s.on_error) s.on_error(error);
}

}  // namespace

FakeHost::FakeHost() : state_(std::make_shared<State>()) {}

FakeHost::~FakeHost() {
  std::lock_guard l(state_->mutex);
  state_->host_gone = true;
}

DevicePtr FakeHost::add_input(FakeDeviceSpec spec) {
  auto core = std::make_shared<DeviceCore>();
  core->direction = Direction::Capture;
  core->spec = std::move(spec);
  std::lock_guard l(state_->mutex);
  state_->inputs.push_back(core);
  return std::make_shared<FakeDevice>(state_, core);
}

DevicePtr FakeHost::add_output(FakeDeviceSpec spec) {
  auto core = std::make_shared<DeviceCore>();
  core->direction = Direction::Render;
  core->spec = std::move(spec);
  std::lock_guard l(state_->mutex);
  state_->outputs.push_back(core);
  return std::make_shared<FakeDevice>(state_, core);
}

void FakeHost::update(const DevicePtr& device, const std::function<void(FakeDeviceSpec&)>& change) {
  auto core = core_of(device);
  if (!core) return;
  std::lock_guard l(state_->mutex);
  change(core->spec);
}

void FakeHost::remove(const DevicePtr& device) {
  auto core = core_of(device);
  if (!core) return;
  {
    std::lock_guard l(state_->mutex);
    core->removed = true;
    auto drop = [&](std::vector<std::shared_ptr<DeviceCore>>& v) {
      v.erase(std::remove(v.begin(), v.end(), core), v.end());
    };
    drop(state_->inputs);
    drop(state_->outputs);
    if (state_->default_input == core) state_->default_input = nullptr;
    if (state_->default_output == core) state_->default_output = nullptr;
  }
  for (auto& s : state_->streams_on(core.get())) {
    if (s->dead.exchange(true)) continue;
    s->playing = false;
    report(*s, {StreamErrorKind::DeviceNotAvailable, std::string(DEVICE_NOT_AVAILABLE_TEXT)});
  }
}

void FakeHost::set_default_input(const DevicePtr& device) {
  auto core = core_of(device);
  std::lock_guard l(state_->mutex);
  state_->default_input = core;
}

void FakeHost::set_default_output(const DevicePtr& device) {
  auto core = core_of(device);
  std::lock_guard l(state_->mutex);
  state_->default_output = core;
}

void FakeHost::fail_input_listing(std::optional<std::string> error) {
  std::lock_guard l(state_->mutex);
  state_->input_listing_error = std::move(error);
}

void FakeHost::fail_output_listing(std::optional<std::string> error) {
  std::lock_guard l(state_->mutex);
  state_->output_listing_error = std::move(error);
}

void FakeHost::raise_stream_error(const DevicePtr& device, const StreamError& error) {
  auto core = core_of(device);
  if (!core) return;
  for (auto& s : state_->streams_on(core.get())) report(*s, error);
}

std::size_t FakeHost::push_capture(const DevicePtr& input, std::span<const float> samples) {
  auto core = core_of(input);
  if (!core) return 0;
  std::size_t served = 0;
  for (auto& s : state_->streams_on(core.get())) {
    if (!s->capture || !s->playing || s->dead) continue;
    std::lock_guard l(s->callback_mutex);
    if (s->closed || !s->on_input) continue;
    s->on_input(samples);
    ++served;
  }
  return served;
}

std::vector<float> FakeHost::render(const DevicePtr& output, std::size_t frames) {
  auto core = core_of(output);
  if (!core) return {};
  std::size_t device_ch;
  {
    std::lock_guard l(state_->mutex);
    device_ch = std::max<std::size_t>(1, core->spec.default_config.channels);
  }
  std::vector<float> mix(frames * device_ch, 0.0f);
  std::vector<float> buffer;
  auto streams = state_->streams_on(core.get());
  for (auto& s : streams) {
    if (s->capture || !s->playing || s->dead) continue;
    std::size_t ch = s->config.channels;
    buffer.assign(frames * ch, 0.0f);
    {
      std::lock_guard l(s->callback_mutex);
      if (s->closed || !s->on_output) continue;
      s->on_output(std::span<float>(buffer));
    }
    adapt(buffer, ch, device_ch, frames, mix, true);
  }
  for (auto& s : streams) {
    if (!s->loopback || !s->playing || s->dead) continue;
    adapt(mix, device_ch, s->config.channels, frames, buffer, false);
    std::lock_guard l(s->callback_mutex);
    if (s->closed || !s->on_input) continue;
    s->on_input(std::span<const float>(buffer));
  }
  return mix;
}

std::vector<FakeStreamInfo> FakeHost::open_streams() const {
  std::vector<FakeStreamInfo> out;
  std::lock_guard l(state_->mutex);
  for (const auto& w : state_->streams) {
    auto s = w.lock();
    if (!s) continue;
    out.push_back({s->device->spec.name, s->capture, s->loopback, s->config, s->playing.load(),
                   s->dead.load()});
  }
  return out;
}

std::size_t FakeHost::built_stream_count() const {
  std::lock_guard l(state_->mutex);
  return state_->built;
}

tl::expected<std::vector<DevicePtr>, std::string> FakeHost::input_devices() {
  std::lock_guard l(state_->mutex);
  if (state_->input_listing_error) return tl::unexpected(*state_->input_listing_error);
  std::vector<DevicePtr> out;
  for (const auto& c : state_->inputs) out.push_back(std::make_shared<FakeDevice>(state_, c));
  return out;
}

tl::expected<std::vector<DevicePtr>, std::string> FakeHost::output_devices() {
  std::lock_guard l(state_->mutex);
  if (state_->output_listing_error) return tl::unexpected(*state_->output_listing_error);
  std::vector<DevicePtr> out;
  for (const auto& c : state_->outputs) out.push_back(std::make_shared<FakeDevice>(state_, c));
  return out;
}

DevicePtr FakeHost::default_input_device() {
  std::lock_guard l(state_->mutex);
  if (!state_->default_input) return nullptr;
  return std::make_shared<FakeDevice>(state_, state_->default_input);
}

DevicePtr FakeHost::default_output_device() {
  std::lock_guard l(state_->mutex);
  if (!state_->default_output) return nullptr;
  return std::make_shared<FakeDevice>(state_, state_->default_output);
}

}  // namespace vendaro::audio::backend
