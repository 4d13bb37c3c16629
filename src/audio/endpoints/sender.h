#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/endpoints/endpoint_config.h"
#include "audio/endpoints/sender_worker.h"
#include "audio/wire/control_link.h"
#include "core/json.h"
#include "core/thread_group.h"

namespace vendaro::audio {

// The view of one sender that commands answer.
struct SenderStatus {
  SenderEndpointConfig config;
  SenderRunState state = SenderRunState::Idle;
  std::optional<std::string> last_error;

  bool running() const { return is_active(state); }
  // The configuration's keys, then "running", "status", "last_error".
  void serialize(core::json::Writer& w) const;
  std::string encode_json() const;
};

// The live part of one sender, shared with its worker thread.
class SenderRuntime {
 public:
  explicit SenderRuntime(float gain = 1.0f, std::shared_ptr<const SenderOptions> options = nullptr);
  // Stops a worker still running and collects a held one.
  ~SenderRuntime();
  SenderRuntime(const SenderRuntime&) = delete;
  SenderRuntime& operator=(const SenderRuntime&) = delete;

  // Starts a worker for one run. Error: "Sender is already running".
  tl::expected<void, std::string> start(std::string target, std::string destination,
                                        std::optional<std::string> device_id, ChannelMode channels,
                                        SenderInfo info);
  // Clears the run flag and joins the worker. Error: "Sender is not running".
  tl::expected<void, std::string> stop();

  bool running() const { return running_->load(); }
  SenderRunState run_state() const { return run_state_->load(); }
  bool active() const { return is_active(run_state()); }
  bool has_worker() const { return has_worker_; }
  std::uint64_t packets() const { return packets_->load(); }
  float gain() const { return gain_->load(); }
  void set_gain(float gain) { gain_->store(gain); }
  // None when there is none or its lock is poisoned.
  std::optional<std::string> last_error() const;

 private:
  std::shared_ptr<const SenderOptions> options_;
  SharedFlag running_;
  // Each run writes its own cell, so a worker that is still ending cannot overwrite the state
  // of the run that replaced it.
  SharedRunState run_state_;
  SharedCounter packets_;
  SharedLastError last_error_;
  SharedGain gain_;
  // The current run's worker and those of earlier runs still ending by themselves: a restart
  // does not wait for them, stop and going away do.
  core::ThreadGroup workers_;
  bool has_worker_ = false;
};

struct SenderEntry {
  SenderEndpointConfig config;
  std::unique_ptr<SenderRuntime> runtime;

  SenderStatus to_status() const;
};

// The managed state of this machine's senders, in the order they were added. Every operation
// runs with the state's lock held by the caller.
class SenderState {
 public:
  explicit SenderState(SenderOptions options = {});

  SenderStatus add_sender();
  // Errors: "Unknown sender: {}", "Stop the sender before changing its target, input device or
  // channels".
  tl::expected<SenderStatus, std::string> update_sender(SenderEndpointConfig config);
  // Stores the target fields, then starts the sender. Errors: "Unknown sender: {}", "Sender is
  // already running".
  tl::expected<void, std::string> start_sender(std::string_view id, std::string target_ip,
                                               std::string destination,
                                               std::optional<std::string> device_id);
  // Errors: "Unknown sender: {}", "Sender is not running".
  tl::expected<void, std::string> stop_sender(std::string_view id);
  // Stops it if active, then removes every entry with the id; an unknown id changes nothing.
  void remove_sender(std::string_view id);
  // Stops every active sender, then replaces the list.
  void replace_senders(std::vector<SenderEndpointConfig> configs);
  // Shut-down: every active sender in list order, errors dropped.
  void stop_all();

  // The first entry with this id, compared byte for byte.
  SenderEntry* find(std::string_view id);
  const std::vector<SenderEntry>& entries() const { return entries_; }
  std::vector<SenderStatus> statuses() const;

 private:
  SenderEntry make_entry(SenderEndpointConfig config) const;
  std::shared_ptr<const SenderOptions> options_;
  std::vector<SenderEntry> entries_;
};

}  // namespace vendaro::audio
