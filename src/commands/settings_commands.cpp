#include "app/settings.h"
#include "commands/bodies.h"
#include "discovery/json.h"

namespace vendaro::commands {

Result<std::string> get_settings(app::App&, const shell::Request&) {
  auto settings = app::read_settings_file();
  if (!settings) return tl::unexpected(settings.error());
  core::json::Writer w;
  audio::write_app_settings(w, *settings);
  return w.take();
}

Result<std::string> save_settings(app::App&, const shell::Request& request) {
  auto settings = Args(request).record("settings", audio::decode_app_settings);
  if (!settings) return tl::unexpected(settings.error());
  auto written = app::write_settings_file(*settings);
  if (!written) return tl::unexpected(written.error());
  return std::string("null");
}

Result<std::string> get_platform_info(app::App&, const shell::Request&) {
  return std::string(R"({"platform":"linux","is_desktop":true,"supports_virtual_mic":false,)"
                     R"("supports_playback_capture":false,"needs_runtime_permissions":false,)"
                     R"("input_host":true,"input_capture":true,"input_receive":true})");
}

Result<std::string> get_this_device(app::App& app, const shell::Request&) {
  std::optional<discovery::NetworkDevice> device;
  if (auto state = app.discovery_state.lock()) device = (*state)->this_device();
  if (!device) return std::string("null");
  core::json::Writer w;
  discovery::write_network_device(w, *device);
  return w.take();
}

Result<std::string> get_network_devices(app::App& app, const shell::Request&) {
  std::vector<discovery::NetworkDevice> devices;
  if (auto state = app.discovery_state.lock()) devices = (*state)->devices();
  core::json::Writer w;
  w.begin_array();
  for (const auto& d : devices) discovery::write_network_device(w, d);
  w.end_array();
  return w.take();
}

}  // namespace vendaro::commands
