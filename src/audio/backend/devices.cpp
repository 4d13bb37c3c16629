#include "audio/backend/devices.h"

#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vendaro::audio {
namespace {

static auto log = core::logger("vendaro_lib::audio::devices");

// The lower-case beginning of the virtual microphone's display name: its own playback device is
// never offered as an output.
constexpr std::string_view VIRTUAL_DEVICE_MARK = "vendaro virtual";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct KindWords {
  std::string_view tag;
  std::string_view word;
};

KindWords words(DeviceKind kind) {
  return kind == DeviceKind::Input ? KindWords{"[SENDER]", "input"}
                                   : KindWords{"[RECEIVER]", "output"};
}

std::string name_or_empty(const backend::Device& device) {
  auto n = device.name();
  return n ? std::move(*n) : std::string();
}

void reopen(DefaultDeviceWatch& watch, StreamSlot& slot, const ReopenStream& open) {
  auto [tag, word] = words(watch.kind);
  bool had_stream = slot != nullptr;
  // Closed before the owner's open steps run: those take locks that the old stream's
  // callback takes too.
  slot.reset();
  watch.device_lost = std::make_shared<std::atomic<bool>>(false);

  auto opened = default_audio_device(watch.kind, watch.host).and_then([&](auto device) {
    return open(device, watch.device_lost).map([&](StreamSlot stream) {
      return std::make_pair(std::move(device), std::move(stream));
    });
  });

  auto now = watch.clock.now();
  watch.last_switch = now;
  watch.next_check = now + DEFAULT_DEVICE_CHECK_INTERVAL;
  if (opened) {
    std::string name = name_or_empty(*opened->first);
    log->info("{} Switched to the default {}: {}", tag, word, name);
    slot = std::move(opened->second);
    watch.current_name = std::move(name);
    return;
  }
  if (had_stream) {
    log->warn("{} Couldn't open the default {}: {}", tag, word, opened.error());
  } else {
    log->debug("{} Default {} still unavailable: {}", tag, word, opened.error());
  }
  watch.current_name.reset();
}

}  // namespace

AudioDevice AudioDevice::system_default() {
  return {std::string(DEFAULT_DEVICE_ID), "System Default", false};
}

void AudioDevice::serialize(core::json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("name").string(name);
  w.key("is_loopback").boolean(is_loopback);
  w.end_object();
}

std::string encode_device_list(const std::vector<AudioDevice>& devices) {
  core::json::Writer w;
  w.begin_array();
  for (const auto& d : devices) d.serialize(w);
  w.end_array();
  return w.take();
}

std::vector<AudioDevice> list_input_devices(backend::Host& host) {
  std::vector<AudioDevice> out{AudioDevice::system_default()};
  if (auto inputs = host.input_devices()) {
    for (std::size_t n = 0; n < inputs->size(); ++n) {
      auto name = (*inputs)[n]->name().value_or(fmt::format("Unknown Device {}", n));
      out.push_back({fmt::format("input:{}", name), name, false});
    }
  }
  if (auto outputs = host.output_devices()) {
    for (std::size_t n = 0; n < outputs->size(); ++n) {
      auto name = (*outputs)[n]->name().value_or(fmt::format("Unknown Output {}", n));
      out.push_back(
          {fmt::format("wasapi_loopback:{}", name), fmt::format("{} (Loopback)", name), true});
    }
  }
  return out;
}

std::vector<AudioDevice> list_output_devices(backend::Host& host) {
  std::vector<AudioDevice> out{AudioDevice::system_default()};
  auto outputs = host.output_devices();
  if (!outputs) return out;
  for (std::size_t n = 0; n < outputs->size(); ++n) {
    auto name = (*outputs)[n]->name().value_or(fmt::format("Unknown Output Device {}", n));
    if (lower(name).find(VIRTUAL_DEVICE_MARK) != std::string::npos) continue;
    out.push_back({fmt::format("output:{}", name), name, false});
  }
  return out;
}

tl::expected<backend::DevicePtr, std::string> default_audio_device(DeviceKind kind,
                                                                   backend::Host& host) {
  if (kind == DeviceKind::Input) {
    if (auto d = host.default_input_device()) return d;
    return tl::unexpected(std::string("No default input device available"));
  }
  if (auto d = host.default_output_device()) return d;
  return tl::unexpected(std::string("No output device available"));
}

tl::expected<std::string, std::string> strip_device_id_prefix(std::string_view id,
                                                              std::string_view kind_word) {
  auto colon = id.find(':');
  if (colon != std::string_view::npos && id.substr(0, colon) == kind_word &&
      colon + 1 < id.size()) {
    return std::string(id.substr(colon + 1));
  }
  return tl::unexpected(fmt::format("Invalid {} device ID: {}", kind_word, id));
}

tl::expected<backend::DevicePtr, std::string> find_device_by_name(
    const std::vector<backend::DevicePtr>& devices, std::string_view name) {
  for (const auto& d : devices) {
    auto n = d->name();
    if (n && *n == name) return d;
  }
  return tl::unexpected(fmt::format("Device not found: {}", name));
}

tl::expected<ResolvedInput, std::string> resolve_input_device(std::string_view id,
                                                              backend::Host& host) {
  if (auto name = strip_device_id_prefix(id, "input")) {
    auto inputs = host.input_devices();
    if (!inputs)
      return tl::unexpected(fmt::format("Failed to get input devices: {}", inputs.error()));
    return find_device_by_name(*inputs, *name).map([](auto d) {
      return ResolvedInput{std::move(d), false};
    });
  }
  if (auto name = strip_device_id_prefix(id, "wasapi_loopback")) {
    auto outputs = host.output_devices();
    if (!outputs) {
      return tl::unexpected(fmt::format("Failed to get output devices: {}", outputs.error()));
    }
    return find_device_by_name(*outputs, *name).map([](auto d) {
      return ResolvedInput{std::move(d), true};
    });
  }
  return tl::unexpected(fmt::format("Unknown input device ID: {}", id));
}

tl::expected<backend::DevicePtr, std::string> resolve_output_device(std::string_view id,
                                                                    backend::Host& host) {
  auto name = strip_device_id_prefix(id, "output");
  if (!name) return tl::unexpected(name.error());
  auto outputs = host.output_devices();
  if (!outputs) {
    return tl::unexpected(fmt::format("Failed to get output devices: {}", outputs.error()));
  }
  return find_device_by_name(*outputs, *name);
}

std::string next_free_label(std::string_view base, const std::vector<std::string>& existing) {
  for (std::uint64_t n = 1;; ++n) {
    auto label = fmt::format("{} {}", base, n);
    if (std::find(existing.begin(), existing.end(), label) == existing.end()) return label;
  }
}

DefaultDeviceWatch::DefaultDeviceWatch(DeviceKind kind, core::Clock& clock, backend::Host& host)
    : last_switch(clock.now()),
      next_check(last_switch),
      device_lost(std::make_shared<std::atomic<bool>>(false)),
      kind(kind),
      clock(clock),
      host(host) {}

void DefaultDeviceWatch::remember_current(const backend::Device& device) {
  current_name = name_or_empty(device);
  last_switch = clock.now();
  next_check = last_switch + DEFAULT_DEVICE_CHECK_INTERVAL;
}

void follow_default_device(DefaultDeviceWatch& watch, StreamSlot& slot, const ReopenStream& open) {
  auto now = watch.clock.now();
  if (watch.device_lost->load() && now >= watch.last_switch + DEFAULT_DEVICE_CHECK_INTERVAL) {
    reopen(watch, slot, open);
    return;
  }
  if (now < watch.next_check) return;
  watch.next_check = now + DEFAULT_DEVICE_CHECK_INTERVAL;
  if (!watch.current_name) {
    reopen(watch, slot, open);
    return;
  }
  auto device = default_audio_device(watch.kind, watch.host);
  if (!device) return;
  auto name = (*device)->name();
  if (!name || *name == *watch.current_name) return;
  reopen(watch, slot, open);
}

void follow_default_input(DefaultDeviceWatch& watch, StreamSlot& slot, const ReopenStream& open) {
  follow_default_device(watch, slot, open);
}

void follow_default_output(DefaultDeviceWatch& watch, StreamSlot& slot, const ReopenStream& open) {
  follow_default_device(watch, slot, open);
}

}  // namespace vendaro::audio
