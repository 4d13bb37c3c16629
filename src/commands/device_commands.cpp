#include "audio/backend/devices.h"
#include "audio/endpoints/virtual_mic.h"
#include "commands/bodies.h"

namespace vendaro::commands {
namespace {

Result<std::string> status_answer(const Result<audio::VirtualMicStatus>& status) {
  if (!status) return tl::unexpected(status.error());
  return status->encode_json();
}

}  // namespace

Result<std::string> get_input_devices(app::App&, const shell::Request&) {
  return audio::encode_device_list(audio::list_input_devices());
}

Result<std::string> get_output_devices(app::App&, const shell::Request&) {
  return audio::encode_device_list(audio::list_output_devices());
}

Result<std::string> create_virtual_mic(app::App& app, const shell::Request&) {
  auto state = lock_state_mutex(app.virtual_mic_state);
  if (!state) return tl::unexpected(state.error());
  return status_answer((*state)->create());
}

Result<std::string> destroy_virtual_mic(app::App& app, const shell::Request&) {
  auto state = lock_state_mutex(app.virtual_mic_state);
  if (!state) return tl::unexpected(state.error());
  (*state)->destroy();
  return std::string("null");
}

Result<std::string> get_virtual_mic_status(app::App& app, const shell::Request&) {
  auto state = lock_state_mutex(app.virtual_mic_state);
  if (!state) return tl::unexpected(state.error());
  return (*state)->status().encode_json();
}

Result<std::string> get_virtual_mic_device_id(app::App& app, const shell::Request&) {
  auto state = lock_state_mutex(app.virtual_mic_state);
  if (!state) return tl::unexpected(state.error());
  auto id = (*state)->device_id();
  return id ? core::json::quote_string(*id) : std::string("null");
}

Result<std::string> set_virtual_mic_as_default(app::App& app, const shell::Request&) {
  auto state = lock_state_mutex(app.virtual_mic_state);
  if (!state) return tl::unexpected(state.error());
  return status_answer((*state)->set_as_default());
}

}  // namespace vendaro::commands
