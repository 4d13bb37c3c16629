#include <arpa/inet.h>

#include <string>

#include "audio/endpoints/sender.h"
#include "commands/bodies.h"
#include "core/unicode.h"

namespace vendaro::commands {
namespace {

Result<std::string> status_json(const Result<audio::SenderStatus>& status) {
  if (!status) return tl::unexpected(status.error());
  return status->encode_json();
}

Result<std::string> text_answer(const Result<void>& done, const std::string& text) {
  if (!done) return tl::unexpected(done.error());
  return core::json::quote_string(text);
}

}  // namespace

bool is_ip_address_text(std::string_view text) {
  // inet_pton takes the whole text up to its first NUL: no white space, brackets, zone or port,
  // and no leading zeros in a dotted part. A NUL inside would hide what follows it.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  in6_addr buf{};
  return ::inet_pton(AF_INET, s.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

Result<std::string> add_sender(app::App& app, const shell::Request&) {
  auto state = lock_state_mutex(app.sender_state);
  if (!state) return tl::unexpected(state.error());
  return (*state)->add_sender().encode_json();
}

Result<std::string> update_sender(app::App& app, const shell::Request& request) {
  auto config = Args(request).record("config", audio::decode_sender_config);
  if (!config) return tl::unexpected(config.error());
  auto state = lock_state_mutex(app.sender_state);
  if (!state) return tl::unexpected(state.error());
  return status_json((*state)->update_sender(std::move(*config)));
}

Result<std::string> remove_sender(app::App& app, const shell::Request& request) {
  auto id = Args(request).text("id");
  if (!id) return tl::unexpected(id.error());
  auto state = lock_state_mutex(app.sender_state);
  if (!state) return tl::unexpected(state.error());
  (*state)->remove_sender(*id);
  return std::string("null");
}

Result<std::string> start_sender(app::App& app, const shell::Request& request) {
  Args args(request);
  auto id = args.text("id");
  if (!id) return tl::unexpected(id.error());
  auto target_ip = args.text("targetIp");
  if (!target_ip) return tl::unexpected(target_ip.error());
  auto destination_id = args.text("destinationId");
  if (!destination_id) return tl::unexpected(destination_id.error());
  auto device_id = args.optional_text("deviceId");
  if (!device_id) return tl::unexpected(device_id.error());

  if (!is_ip_address_text(*target_ip)) {
    return tl::unexpected("Invalid IP address: " + *target_ip);
  }
  std::string destination(core::trim_unicode_white_space(*destination_id));
  if (destination.empty()) {
    return tl::unexpected(std::string("Select a destination receiver on the remote device"));
  }

  auto state = lock_state_mutex(app.sender_state);
  if (!state) return tl::unexpected(state.error());
  return text_answer(
      (*state)->start_sender(*id, *target_ip, std::move(destination), std::move(*device_id)),
      "Connecting to " + *target_ip);
}

Result<std::string> stop_sender(app::App& app, const shell::Request& request) {
  auto id = Args(request).text("id");
  if (!id) return tl::unexpected(id.error());
  auto state = lock_state_mutex(app.sender_state);
  if (!state) return tl::unexpected(state.error());
  return text_answer((*state)->stop_sender(*id), "Sender stopped");
}

}  // namespace vendaro::commands
