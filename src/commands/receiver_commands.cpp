#include <string>

#include "audio/endpoints/receiver.h"
#include "commands/bodies.h"

namespace vendaro::commands {
namespace {

std::string status_json(const audio::ReceiverStatus& status) {
  core::json::Writer w;
  status.serialize(w);
  return w.take();
}

Result<std::string> text_answer(const Result<void>& done, const std::string& text) {
  if (!done) return tl::unexpected(done.error());
  return core::json::quote_string(text);
}

}  // namespace

Result<std::string> add_receiver(app::App& app, const shell::Request& request) {
  auto device_id = Args(request).optional_text("deviceId");
  if (!device_id) return tl::unexpected(device_id.error());
  auto state = lock_state_mutex(app.receiver_state);
  if (!state) return tl::unexpected(state.error());
  return status_json((*state)->add_receiver(std::move(*device_id)));
}

Result<std::string> update_receiver(app::App& app, const shell::Request& request) {
  auto config = Args(request).record("config", audio::decode_receiver_config);
  if (!config) return tl::unexpected(config.error());
  auto state = lock_state_mutex(app.receiver_state);
  if (!state) return tl::unexpected(state.error());
  auto status = (*state)->update_receiver(std::move(*config));
  if (!status) return tl::unexpected(status.error());
  return status_json(*status);
}

Result<std::string> remove_receiver(app::App& app, const shell::Request& request) {
  auto id = Args(request).text("id");
  if (!id) return tl::unexpected(id.error());
  auto state = lock_state_mutex(app.receiver_state);
  if (!state) return tl::unexpected(state.error());
  if (auto removed = (*state)->remove_receiver(*id); !removed) {
    return tl::unexpected(removed.error());
  }
  return std::string("null");
}

Result<std::string> start_receiver(app::App& app, const shell::Request& request) {
  auto id = Args(request).text("id");
  if (!id) return tl::unexpected(id.error());
  auto state = lock_state_mutex(app.receiver_state);
  if (!state) return tl::unexpected(state.error());
  return text_answer((*state)->start_endpoint(*id), "Receiver started");
}

Result<std::string> stop_receiver(app::App& app, const shell::Request& request) {
  auto id = Args(request).text("id");
  if (!id) return tl::unexpected(id.error());
  auto state = lock_state_mutex(app.receiver_state);
  if (!state) return tl::unexpected(state.error());
  return text_answer((*state)->stop_endpoint(*id), "Receiver stopped");
}

}  // namespace vendaro::commands
