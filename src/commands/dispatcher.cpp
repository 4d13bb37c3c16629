#include "commands/dispatcher.h"

#include <array>
#include <atomic>
#include <exception>

#include "commands/bodies.h"

namespace vendaro::commands {
namespace {

using K = Kind;

constexpr std::array<CommandEntry, 38> TABLE{{
    {"add_sender", K::Sync, add_sender},
    {"update_sender", K::Sync, update_sender},
    {"remove_sender", K::Async, remove_sender},
    {"start_sender", K::Async, start_sender},
    {"stop_sender", K::Async, stop_sender},
    {"add_receiver", K::Sync, add_receiver},
    {"update_receiver", K::Sync, update_receiver},
    {"remove_receiver", K::Async, remove_receiver},
    {"start_receiver", K::Async, start_receiver},
    {"stop_receiver", K::Async, stop_receiver},
    {"get_stream_info", K::Async, get_stream_info},
    {"sync_stream_configs", K::Async, sync_stream_configs},
    {"get_input_devices", K::Async, get_input_devices},
    {"get_output_devices", K::Async, get_output_devices},
    {"create_virtual_mic", K::Async, create_virtual_mic},
    {"destroy_virtual_mic", K::Async, destroy_virtual_mic},
    {"get_virtual_mic_status", K::Async, get_virtual_mic_status},
    {"get_virtual_mic_device_id", K::Async, get_virtual_mic_device_id},
    {"set_virtual_mic_as_default", K::Async, set_virtual_mic_as_default},
    {"get_settings", K::Sync, get_settings},
    {"save_settings", K::Sync, save_settings},
    {"get_platform_info", K::Sync, get_platform_info},
    {"get_this_device", K::Sync, get_this_device},
    {"get_network_devices", K::Sync, get_network_devices},
    {"get_input_status", K::Sync, get_input_status},
    {"set_input_settings", K::Sync, set_input_settings},
    {"input_set_active", K::Sync, input_set_active},
    {"input_confirm_target", K::Sync, input_confirm_target},
    {"input_decide_pairing", K::Sync, input_decide_pairing},
    {"input_release_control", K::Sync, input_release_control},
    {"input_forget_host", K::Sync, input_forget_host},
    {"input_retry_backends", K::Sync, input_retry_backends},
    {"input_send_key", K::Sync, input_send_key},
    {"input_send_button", K::Sync, input_send_button},
    {"input_send_motion", K::Sync, input_send_motion},
    {"input_send_scroll", K::Sync, input_send_scroll},
    {"input_send_text", K::Sync, input_send_text},
    {"input_setup_install", K::Async, input_setup_install},
}};

// Exact match only; the length is compared first so an unknown name costs little.
const CommandEntry* find(std::span<const CommandEntry> table, std::string_view name) {
  for (const auto& e : table)
    if (e.name.size() == name.size() && e.name == name) return &e;
  return nullptr;
}

std::atomic<std::uint64_t> sync_faults{0};

void answer(const shell::Reply& reply, Result<std::string> result) {
  if (result) {
    reply.ok(std::move(*result));
  } else {
    reply.err(std::move(result.error()));
  }
}

}  // namespace

std::span<const CommandEntry> command_table() {
  return TABLE;
}

bool handle_invoke(app::App& app, shell::Request& request) {
  return dispatch_with(TABLE, app, request);
}

bool dispatch_with(std::span<const CommandEntry> table, app::App& app, shell::Request& request) {
  const CommandEntry* entry = find(table, request.name);
  if (entry == nullptr || entry->body == nullptr) return false;

  if (entry->kind == Kind::Sync) {
    try {
      answer(request.reply, entry->body(app, request));
    } catch (...) {
      // A fault in a sync body: its lock guard has poisoned the state on the way out.
      request.reply.err(core::panic_text(++sync_faults, std::current_exception()));
    }
    return true;
  }

  Body body = entry->body;
  app.pool().spawn([&app, body, req = std::move(request)](std::uint64_t task) {
    try {
      answer(req.reply, body(app, req));
    } catch (...) {
      req.reply.err(core::panic_text(task, std::current_exception()));
    }
  });
  return true;
}

}  // namespace vendaro::commands
