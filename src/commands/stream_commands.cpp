#include <atomic>
#include <string>
#include <vector>

#include "audio/endpoints/receiver.h"
#include "audio/endpoints/sender.h"
#include "commands/bodies.h"
#include "core/log.h"

namespace vendaro::commands {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static auto l = core::logger("vendaro_lib::commands");
  return l;
}

// Turned true by the first synchronisation of the process; a reloaded page finds it set.
std::atomic<bool> stream_configs_applied{false};

}  // namespace

Result<std::string> collect_stream_info(app::App& app) {
  auto senders = lock_state_mutex(app.sender_state);
  if (!senders) return tl::unexpected(senders.error());
  auto receivers = lock_state_mutex(app.receiver_state);
  if (!receivers) return tl::unexpected(receivers.error());

  core::json::Writer w;
  w.begin_object();
  w.key("senders").begin_array();
  for (const auto& entry : (*senders)->entries()) entry.to_status().serialize(w);
  w.end_array();
  w.key("receivers").begin_array();
  for (const auto& record : (*receivers)->records()) {
    (*receivers)->endpoint_status(record).serialize(w);
  }
  w.end_array();
  w.key("inbound_sessions").u64((*receivers)->total_stream_count());
  w.key("latency_ms").u64((*receivers)->hub_latency());
  bool any_sender = false;
  for (const auto& entry : (*senders)->entries()) {
    if (entry.runtime && entry.runtime->active()) {
      any_sender = true;
      break;
    }
  }
  w.key("any_sender_running").boolean(any_sender);
  bool any_receiver = false;
  for (const auto& record : (*receivers)->records()) {
    if (record.running) {
      any_receiver = true;
      break;
    }
  }
  w.key("any_receiver_running").boolean(any_receiver);
  w.end_object();
  receivers->release();
  senders->release();
  return w.take();
}

Result<std::string> get_stream_info(app::App& app, const shell::Request&) {
  return collect_stream_info(app);
}

Result<std::string> sync_stream_configs(app::App& app, const shell::Request& request) {
  Args args(request);
  auto senders = args.record("senders", audio::decode_sender_list);
  if (!senders) return tl::unexpected(senders.error());
  auto receivers = args.record("receivers", audio::decode_receiver_list);
  if (!receivers) return tl::unexpected(receivers.error());

  if (stream_configs_applied.exchange(true)) {
    log()->info("[APP] UI reloaded; keeping the running streams");
    return collect_stream_info(app);
  }
  {
    auto state = lock_state_mutex(app.sender_state);
    if (!state) return tl::unexpected(state.error());
    (*state)->replace_senders(std::move(*senders));
  }
  {
    auto state = lock_state_mutex(app.receiver_state);
    if (!state) return tl::unexpected(state.error());
    (*state)->replace_receivers(std::move(*receivers));
  }
  return collect_stream_info(app);
}

}  // namespace vendaro::commands
