#include "app/lifecycle.h"

#include "app/settings.h"
#include "config/app_config.h"
#include "core/log.h"
#include "discovery/device_table.h"
#include "discovery/service.h"
#include "input/service.h"

namespace vendaro::app {

bool has_flag(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

std::unique_ptr<App> make_app(std::vector<std::string> args,
                              discovery::DiscoveryOptions discovery_options) {
  auto receivers = std::make_shared<discovery::ReceiverAdvertList>();
  auto input = std::make_shared<discovery::InputAdvertSlot>();
  return std::make_unique<App>(std::move(args), std::move(receivers), std::move(input),
                               std::move(discovery_options));
}

shell::ShellConfig make_shell_config(App& app, Dispatcher dispatcher) {
  shell::ShellConfig config;
  config.identifier = config::APP_IDENTIFIER;
  config.product_name = config::PRODUCT_NAME;
  config.args = app.args();
  config.start_early = [&app] { start_background_parts(app); };
  config.setup = [&app] { return setup_desktop_app(app); };
  config.on_event = [&app](shell::RunEvent) { shutdown_all(app); };
  config.dispatch = [&app, dispatcher](shell::Request& r) { return dispatcher(app, r); };
  config.on_quit = [&app] { shutdown_all(app); };
  return config;
}

void start_input_service(App& app) {
  static auto log = core::logger("vendaro_lib");
  auto dir = app_config_dir();
  if (!dir) {
    log->error("[INPUT] No config dir: {}", dir.error());
    return;
  }
  input::AddressResolver resolver = [&app](std::string_view fingerprint) {
    return find_address_by_fingerprint(app, fingerprint);
  };
  // Discovery announces what the receiving side publishes.
  input::AdvertSink advert =
      [slot = app.input_advert()](std::optional<input::InputAdvertRecord> record) {
        auto g = slot->lock();
        if (!g) return;
        if (record) {
          **g = discovery::InputAdvert{std::move(record->fingerprint), std::move(record->needs)};
        } else {
          (*g)->reset();
        }
      };
  auto service = input::InputService::create(*dir, discovery::local_hostname(), std::move(resolver),
                                             std::move(advert), input::desktop_service_options());
  if (!service) {
    log->error("[INPUT] Keyboard/mouse sharing unavailable: {}", service.error());
    return;
  }
  (*service)->apply_settings();
  if (auto state = app.input_state.lock()) (*state)->service = std::move(*service);
}

void start_discovery(App& app) {
  if (auto discovery = app.discovery_state.lock()) (*discovery)->start();
}

void start_background_parts(App& app) {
  std::call_once(app.background_parts, [&app] {
    migrate_legacy_config_dir();
    start_input_service(app);
    start_discovery(app);
  });
}

tl::expected<void, std::string> setup_desktop_app(App& app) {
  start_background_parts(app);
  app.virtual_mic_startup.start(
      [&app] { audio::virtual_mic_startup_thread(app.virtual_mic_state); });
  if (has_flag(app.args(), MINIMIZED_FLAG) && app.shell()) app.shell()->hide_main_window();
  return {};
}

void shutdown_all(App& app) {
  if (auto senders = app.sender_state.lock()) (*senders)->stop_all();
  if (auto receivers = app.receiver_state.lock()) (*receivers)->stop_all();
  if (auto input = app.input_state.lock(); input && (*input)->service)
    (*input)->service->shutdown();
  if (auto discovery = app.discovery_state.lock()) (*discovery)->stop();
  if (auto mic = app.virtual_mic_state.lock()) (*mic)->active_flag()->store(false);
}

std::optional<std::string> find_address_by_fingerprint(App& app, std::string_view fingerprint) {
  std::vector<discovery::NetworkDevice> devices;
  {
    auto state = app.discovery_state.lock();
    if (!state) return std::nullopt;
    devices = (*state)->devices();
  }
  auto found = discovery::find_device_by_fingerprint(devices, fingerprint);
  if (!found) return std::nullopt;
  return found->ip;
}

}  // namespace vendaro::app
