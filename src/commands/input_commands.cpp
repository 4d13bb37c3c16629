#include "commands/bodies.h"
#include "input/config.h"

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

}  // namespace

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
