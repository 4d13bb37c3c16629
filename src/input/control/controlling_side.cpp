// The controlling side as the input service holds it: InputController on the service's settings
// store, resolver and clipboard sharing.
#include "input/control/controlling_side.h"

#include "input/control/controller.h"

namespace vendaro::input {
namespace {

std::shared_ptr<const LinkEnvironment> link_environment(const ControllerContext& context) {
  auto env = std::make_shared<LinkEnvironment>();
  env->identity = context.identity;
  env->device_name = context.device_name;
  env->resolver = [resolver = context.resolver](const std::string& fingerprint) {
    return resolver ? resolver(fingerprint) : std::nullopt;
  };
  std::weak_ptr<InputSettingsStore> weak = context.settings;
  env->settings_snapshot = [weak] {
    auto store = weak.lock();
    return store ? store->snapshot() : InputSettings{};
  };
  env->set_target_fingerprint = [weak](const std::string& id, const std::string& fingerprint) {
    auto store = weak.lock();
    if (!store) return;
    (void)store->update([&](InputSettings& s) {
      for (auto& t : s.targets) {
        if (t.id != id) continue;
        t.fingerprint = fingerprint;
        t.confirmed = false;
        break;
      }
    });
  };
  env->mark_target_confirmed = [weak](const std::string& id) {
    auto store = weak.lock();
    if (!store) return;
    (void)store->update([&](InputSettings& s) {
      for (auto& t : s.targets) {
        if (t.id != id) continue;
        t.confirmed = true;
        break;
      }
    });
  };
  env->remove_target = [weak](const std::string& id) {
    auto store = weak.lock();
    if (!store) return InputSettings{};
    return store->update([&](InputSettings& s) { s.remove_target(id); }).settings;
  };
  env->connect = [identity = context.identity, name = context.device_name](
                     const std::string& address, const LinkEnvironment::SocketSeen& on_socket) {
    return dial_target(address, identity, name, on_socket);
  };
  return env;
}

class ControllerSide final : public ControllingSide {
 public:
  ControllerSide(const ControllerContext& context, CaptureStarter start_capture)
      : controller_(link_environment(context), std::move(start_capture), context.clipboard) {}

  void apply_settings(const InputSettings& settings) override {
    controller_.apply_settings(settings);
  }
  void stop() override { controller_.stop(); }
  void retry_capture(const InputSettings& settings) override {
    controller_.retry_capture(settings);
  }
  void write_status(core::json::Writer& w) const override { controller_.write_status(w); }
  tl::expected<void, std::string> set_active_target(const std::optional<std::string>& id) override {
    return controller_.set_active_target(id);
  }
  tl::expected<void, std::string> confirm_target(const std::string& id, std::uint32_t code,
                                                 bool matches) override {
    return controller_.confirm_target(id, code, matches);
  }
  void forward_ui_event(const capture::CaptureEvent& event) override {
    controller_.shared()->forward_ui_event(event);
  }
  void forward_ui_text(std::string text) override {
    controller_.shared()->forward_ui_text(std::move(text));
  }
  void set_being_controlled(std::function<bool()> query) override {
    controller_.set_being_controlled(std::move(query));
  }

 private:
  InputController controller_;
};

}  // namespace

std::unique_ptr<ControllingSide> make_input_controller(
    const ControllerContext& context,
    std::function<
        tl::expected<std::unique_ptr<capture::CaptureBackend>, std::string>(capture::CaptureHooks)>
        start_capture) {
  return std::make_unique<ControllerSide>(context, std::move(start_capture));
}

}  // namespace vendaro::input
