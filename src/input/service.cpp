#include "input/service.h"

#include "core/log.h"
#include "input/capture/backends.h"
#include "input/clipboard/share.h"
#include "input/clipboard/x11_clipboard.h"
#include "input/setup.h"

namespace vendaro::input {
namespace {

auto log() {
  static auto l = core::logger("vendaro_lib::input");
  return l;
}

class IdleController final : public ControllingSide {
 public:
  explicit IdleController(std::shared_ptr<InputSettingsStore> settings)
      : settings_(std::move(settings)) {}
  void apply_settings(const InputSettings&) override {}
  void stop() override {}
  void retry_capture(const InputSettings&) override {}
  void write_status(core::json::Writer& w) const override {
    w.begin_object();
    w.key("enabled").boolean(false);
    w.key("capture_backend").null();
    w.key("capture_error").null();
    w.key("active").null();
    w.key("targets").begin_array().end_array();
    w.end_object();
  }
  tl::expected<void, std::string> set_active_target(const std::optional<std::string>&) override {
    return tl::unexpected(std::string("Enable “Control other devices” first"));
  }
  tl::expected<void, std::string> confirm_target(const std::string& id, std::uint32_t,
                                                 bool matches) override {
    if (matches) return tl::unexpected(std::string("That device isn't connecting"));
    log()->warn("[INPUT] Pairing codes for {} didn't match; removing it", id);
    if (settings_) (void)settings_->update([&](InputSettings& s) { s.remove_target(id); });
    return {};
  }
  void forward_ui_event(const capture::CaptureEvent&) override {}
  void forward_ui_text(std::string) override {}
  void set_being_controlled(std::function<bool()>) override {}

 private:
  std::shared_ptr<InputSettingsStore> settings_;
};

}  // namespace

std::unique_ptr<ControllingSide> make_idle_controller(const ControllerContext& context) {
  return std::make_unique<IdleController>(context.settings);
}

ServiceOptions desktop_service_options() {
  ServiceOptions options;
  options.make_clipboard = [] {
    return std::make_shared<clipboard::ClipboardShare>(clipboard::X11Clipboard::factory());
  };
  options.make_controller = [](const ControllerContext& context) {
    return make_input_controller(context, capture::start_capture_backend);
  };
  return options;
}

std::vector<InputTarget> merge_target_updates(const std::vector<InputTarget>& incoming,
                                              const std::vector<InputTarget>& stored) {
  std::vector<InputTarget> out;
  out.reserve(incoming.size());
  for (InputTarget t : incoming) {
    const InputTarget* old = nullptr;
    for (const auto& s : stored) {
      if (s.id == t.id) {
        old = &s;
        break;
      }
    }
    if (!t.fingerprint && old) t.fingerprint = old->fingerprint;
    t.confirmed = old != nullptr && old->confirmed && old->fingerprint == t.fingerprint;
    out.push_back(std::move(t));
  }
  return out;
}

tl::expected<std::unique_ptr<InputService>, std::string> InputService::create(
    const std::filesystem::path& config_dir, std::string device_name, AddressResolver resolver,
    AdvertSink advert, ServiceOptions options) {
  auto identity = DeviceIdentity::load_or_create(config_dir / IDENTITY_FILE_NAME);
  if (!identity) return tl::unexpected(identity.error());
  std::unique_ptr<InputService> s(new InputService);
  s->device_name_ = std::move(device_name);
  s->identity_ = *identity;
  s->settings_ = std::make_shared<InputSettingsStore>(config_dir, InputSettings::load(config_dir));
  log()->info("[INPUT] Device fingerprint {}", s->identity_.fingerprint());
  s->clipboard_ = options.make_clipboard ? options.make_clipboard() : make_idle_clipboard();
  ControllerContext context{s->device_name_, s->identity_, std::move(resolver), s->settings_,
                            s->clipboard_};
  s->controller_ =
      options.make_controller ? options.make_controller(context) : make_idle_controller(context);
  s->receiver_ =
      std::make_unique<InputReceiver>(s->identity_, s->device_name_, s->settings_, s->clipboard_,
                                      std::move(advert), std::move(options.receiver));
  s->controller_->set_being_controlled(s->receiver_->being_controlled_query());
  return s;
}

InputService::~InputService() {
  shutdown();
}

void InputService::apply_settings() {
  auto s = settings_->snapshot();
  if (s.receive_enabled) {
    receiver_->start();
  } else {
    receiver_->stop();
  }
  controller_->apply_settings(s);
  clipboard_->set_enabled((s.host_enabled || s.receive_enabled) && s.share_clipboard);
}

std::string InputService::status() const {
  auto s = settings_->snapshot();
  core::json::Writer w;
  w.begin_object();
  w.key("fingerprint").string(identity_.fingerprint());
  w.key("device_name").string(device_name_);
  w.key("settings");
  s.write(w);
  w.key("controller");
  controller_->write_status(w);
  w.key("receiver");
  receiver_->write_status(w, s.receive_enabled);
  w.key("clipboard_error").optional_string(clipboard_->last_error());
  w.key("setup");
  SetupStatus::current().write(w);
  w.end_object();
  return w.take();
}

InputSettings InputService::set_settings(InputSettings incoming) {
  incoming = InputSettings::normalize(std::move(incoming));
  (void)settings_->update([&](InputSettings& stored) {
    stored.targets = merge_target_updates(incoming.targets, stored.targets);
    stored.host_enabled = incoming.host_enabled;
    stored.receive_enabled = incoming.receive_enabled;
    stored.local_hotkey = std::move(incoming.local_hotkey);
    stored.cycle_hotkey = std::move(incoming.cycle_hotkey);
    stored.pointer_speed = incoming.pointer_speed;
    stored.share_clipboard = incoming.share_clipboard;
  });
  apply_settings();
  return settings_->snapshot();
}

tl::expected<void, std::string> InputService::forget_host(std::string_view fingerprint) {
  auto changed = settings_->update(
      [&](InputSettings& s) { s.remove_trusted_hosts_by_fingerprint(fingerprint); });
  receiver_->disconnect_host(fingerprint);
  return changed.saved;
}

void InputService::retry_backends() {
  controller_->retry_capture(settings_->snapshot());
  if (receiver_->running()) receiver_->reset_injector();
}

tl::expected<void, std::string> InputService::set_active_target(
    const std::optional<std::string>& id) {
  return controller_->set_active_target(id);
}

tl::expected<void, std::string> InputService::confirm_target(const std::string& id,
                                                             std::uint32_t code, bool matches) {
  return controller_->confirm_target(id, code, matches);
}

void InputService::forward_ui_event(const capture::CaptureEvent& event) {
  controller_->forward_ui_event(event);
}

void InputService::forward_ui_text(std::string text) {
  controller_->forward_ui_text(std::move(text));
}

void InputService::shutdown() {
  controller_->stop();
  receiver_->stop();
  clipboard_->set_enabled(false);
  (void)settings_->flush();
}

}  // namespace vendaro::input
