#include "commands/bodies.h"

#include <cmath>

#include "input/service.h"

namespace vendaro::commands {
namespace {

constexpr const char* NO_SERVICE = "Keyboard/mouse sharing is unavailable on this device";

// Locks InputState and runs `op` on the service with the lock held.
template <class Op>
Result<std::string> with_input_service(app::App& app, Op op) {
  auto state = lock_state_mutex(app.input_state);
  if (!state) return tl::unexpected(state.error());
  if (!(*state)->service) return tl::unexpected(std::string(NO_SERVICE));
  return op(*(*state)->service);
}

Result<std::string> null_or(tl::expected<void, std::string> r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::string("null");
}

// The sending commands answer null whatever happens once their arguments are decoded.
Result<std::string> forward(app::App& app, const input::capture::CaptureEvent& event) {
  (void)with_input_service(app, [&](input::InputService& s) -> Result<std::string> {
    s.forward_ui_event(event);
    return std::string("null");
  });
  return std::string("null");
}

template <class Event>
Result<std::string> send_pointer_pair(app::App& app, const shell::Request& request) {
  Args args(request);
  auto dx = args.f32("dx");
  if (!dx) return tl::unexpected(dx.error());
  auto dy = args.f32("dy");
  if (!dy) return tl::unexpected(dy.error());
  // Refused before the lock; motion scaled past the float range is dropped by the controller.
  if (!std::isfinite(*dx) || !std::isfinite(*dy)) return std::string("null");
  return forward(app, Event{*dx, *dy});
}

template <class Event>
Result<std::string> send_code(app::App& app, const shell::Request& request) {
  Args args(request);
  auto code = args.u16("code");
  if (!code) return tl::unexpected(code.error());
  auto pressed = args.boolean("pressed");
  if (!pressed) return tl::unexpected(pressed.error());
  return forward(app, Event{*code, *pressed});
}

}  // namespace

Result<std::string> input_set_active(app::App& app, const shell::Request& request) {
  auto target = Args(request).optional_text("target");
  if (!target) return tl::unexpected(target.error());
  return with_input_service(
      app, [&](input::InputService& s) { return null_or(s.set_active_target(*target)); });
}

Result<std::string> input_confirm_target(app::App& app, const shell::Request& request) {
  Args args(request);
  auto target = args.text("target");
  if (!target) return tl::unexpected(target.error());
  auto code = args.u32("code");
  if (!code) return tl::unexpected(code.error());
  auto matches = args.boolean("matches");
  if (!matches) return tl::unexpected(matches.error());
  return with_input_service(app, [&](input::InputService& s) {
    return null_or(s.confirm_target(*target, *code, *matches));
  });
}

Result<std::string> input_send_key(app::App& app, const shell::Request& request) {
  return send_code<input::capture::Key>(app, request);
}

Result<std::string> input_send_button(app::App& app, const shell::Request& request) {
  return send_code<input::capture::MouseButton>(app, request);
}

Result<std::string> input_send_motion(app::App& app, const shell::Request& request) {
  return send_pointer_pair<input::capture::PointerMotion>(app, request);
}

Result<std::string> input_send_scroll(app::App& app, const shell::Request& request) {
  return send_pointer_pair<input::capture::Scroll>(app, request);
}

Result<std::string> input_send_text(app::App& app, const shell::Request& request) {
  auto text = Args(request).text("text");
  if (!text) return tl::unexpected(text.error());
  (void)with_input_service(app, [&](input::InputService& s) -> Result<std::string> {
    s.forward_ui_text(std::move(*text));
    return std::string("null");
  });
  return std::string("null");
}

Result<std::string> get_input_status(app::App& app, const shell::Request&) {
  return with_input_service(
      app, [](input::InputService& s) -> Result<std::string> { return s.status(); });
}

Result<std::string> set_input_settings(app::App& app, const shell::Request& request) {
  auto settings = Args(request).record("settings", input::InputSettings::from_json);
  if (!settings) return tl::unexpected(settings.error());
  return with_input_service(app, [&](input::InputService& s) -> Result<std::string> {
    (void)s.set_settings(std::move(*settings));
    return s.status();
  });
}

Result<std::string> input_decide_pairing(app::App& app, const shell::Request& request) {
  Args args(request);
  auto id = args.u64("requestId");
  if (!id) return tl::unexpected(id.error());
  auto approve = args.boolean("approve");
  if (!approve) return tl::unexpected(approve.error());
  return with_input_service(app, [&](input::InputService& s) {
    return null_or(s.receiver().decide_pairing(*id, *approve));
  });
}

Result<std::string> input_forget_host(app::App& app, const shell::Request& request) {
  auto fingerprint = Args(request).text("fingerprint");
  if (!fingerprint) return tl::unexpected(fingerprint.error());
  return with_input_service(
      app, [&](input::InputService& s) { return null_or(s.forget_host(*fingerprint)); });
}

Result<std::string> input_release_control(app::App& app, const shell::Request&) {
  return with_input_service(
      app, [](input::InputService& s) { return null_or(s.receiver().take_back_control()); });
}

Result<std::string> input_retry_backends(app::App& app, const shell::Request&) {
  return with_input_service(app, [](input::InputService& s) -> Result<std::string> {
    s.retry_backends();
    return std::string("null");
  });
}

Result<std::string> input_setup_install(app::App&, const shell::Request&) {
  return tl::unexpected(std::string("Nothing to set up on this platform"));
}

}  // namespace vendaro::commands
