#include "audio/endpoints/virtual_mic.h"

#include "core/log.h"

#include <fmt/format.h>

namespace vendaro::audio {
namespace {

static auto log = core::logger("vendaro_lib");

}  // namespace

void VirtualMicStatus::serialize(core::json::Writer& w) const {
  w.begin_object();
  w.key("is_active").boolean(is_active);
  w.key("sink_name").optional_string(sink_name);
  w.key("source_name").optional_string(source_name);
  w.key("display_name").string(display_name);
  w.key("is_default").boolean(is_default);
  w.end_object();
}

std::string VirtualMicStatus::encode_json() const {
  core::json::Writer w;
  serialize(w);
  return w.take();
}

tl::expected<VirtualMicStatus, std::string> VirtualMicState::create() {
  return tl::unexpected(std::string(VIRTUAL_MIC_UNSUPPORTED_TEXT));
}

void VirtualMicState::destroy() {
  active_->store(false);
}

VirtualMicStatus VirtualMicState::status() const {
  return {false, std::nullopt, std::nullopt,
          fmt::format("{} (not supported)", VIRTUAL_MIC_DISPLAY_NAME), false};
}

tl::expected<VirtualMicStatus, std::string> VirtualMicState::set_as_default() {
  return tl::unexpected(std::string(SET_DEFAULT_INPUT_UNSUPPORTED_TEXT));
}

std::optional<std::string> VirtualMicState::device_id() const {
  return std::nullopt;
}

void virtual_mic_startup_thread(core::Guarded<VirtualMicState>& state) {
  auto guard = state.lock();
  if (!guard) return;
  auto created = (*guard)->create();
  guard->release();
  if (!created) log->warn("[APP] Failed to create virtual microphone: {}", created.error());
}

}  // namespace vendaro::audio
