#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend/backend.h"
#include "audio/endpoints/endpoint_config.h"
#include "audio/endpoints/receiver_hub.h"
#include "audio/playout/mixer.h"
#include "audio/wire/datagram.h"
#include "audio/wire/handshake.h"
#include "core/clock.h"
#include "core/json.h"
#include "discovery/records.h"

namespace vendaro::audio {

// Ports, limits and the environment of the receivers; tests run several on one host.
struct ReceiverOptions {
  std::uint16_t udp_port = AUDIO_UDP_PORT;
  std::uint16_t handshake_port = AUDIO_HANDSHAKE_PORT;
  // Both sockets bind here.
  std::string bind_ip = "0.0.0.0";
  std::size_t max_streams = MAX_INBOUND_STREAMS;
  HandshakeTimeouts handshake_timeouts{};
  // Null: the process's default host and clock.
  backend::Host* host = nullptr;
  core::Clock* clock = nullptr;
  // Null: each stream gets a full Opus decoder.
  std::function<AudioDecoder()> make_decoder;
};

struct ReceiverRecord {
  ReceiverEndpointConfig config;
  bool running = false;
};

// One stream arriving at a receiver, as the status shows it.
struct InboundStream {
  std::string peer_ip;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_label;
  bool operator==(const InboundStream&) const = default;
};

struct ReceiverStatus {
  std::string id;
  std::string label;
  std::optional<std::string> output_device_id;
  bool auto_start = false;
  float volume = 1.0f;
  bool running = false;
  std::uint64_t inbound_sessions = 0;
  std::vector<InboundStream> inbound_streams;
  std::uint32_t latency_ms = 0;

  // Compact JSON in key order; a volume that is not finite is null.
  void serialize(core::json::Writer& w) const;
};

// Receivers with the same key share a mixer: the device id unless absent, empty or "default".
std::string output_device_key(const ReceiverEndpointConfig& config);
// Sorted by peer address, then by sender label with none first (stable).
void sort_inbound_streams(std::vector<InboundStream>& streams);

// The managed state of the audio receivers. Every operation runs with the caller holding the
// state's lock; the hub's threads and the playback callbacks use the shared tables only.
class ReceiverState {
 public:
  explicit ReceiverState(discovery::ReceiverAdvertListPtr adverts, ReceiverOptions options = {});
  // Stops everything and waits briefly for the stream threads to end.
  ~ReceiverState();
  ReceiverState(const ReceiverState&) = delete;
  ReceiverState& operator=(const ReceiverState&) = delete;

  ReceiverStatus add_receiver(std::optional<std::string> output_device_id);
  // Errors: "Unknown receiver: {}", "Stop the receiver before changing its output device".
  tl::expected<ReceiverStatus, std::string> update_receiver(ReceiverEndpointConfig config);
  tl::expected<void, std::string> remove_receiver(const std::string& id);
  // Errors: "Unknown receiver: {}", "Receiver is already running", the hub's and the output
  // device's start errors.
  tl::expected<void, std::string> start_endpoint(const std::string& id);
  // Errors: "Unknown receiver: {}", "Receiver is not running".
  tl::expected<void, std::string> stop_endpoint(const std::string& id);
  void stop_all();
  // Stops everything, then keeps one not-running record per config, as it is.
  void replace_receivers(std::vector<ReceiverEndpointConfig> configs);

  const std::vector<ReceiverRecord>& records() const { return records_; }
  ReceiverStatus endpoint_status(const ReceiverRecord& record) const;
  std::uint64_t total_stream_count() const;
  std::uint32_t hub_latency() const;
  bool hub_running() const;
  void publish_running_receivers();

  // The bound ports while the hub runs (the configured ones may be 0 in tests).
  std::uint16_t bound_udp_port() const { return bound_udp_port_; }
  std::uint16_t bound_handshake_port() const { return bound_handshake_port_; }
  // The tables the hub's threads share (tests).
  const std::shared_ptr<HubShared>& hub() const { return hub_; }
  bool has_mixer(const std::string& device_key) const { return mixers_.contains(device_key); }
  std::size_t mixer_count() const { return mixers_.size(); }

 private:
  ReceiverRecord* find(const std::string& id);
  tl::expected<void, std::string> start_hub();
  void stop_hub();
  void release_mixer(const std::string& device_key);
  std::uint64_t count_endpoint_streams(const std::string& id) const;
  std::vector<InboundStream> list_endpoint_streams(const std::string& id) const;
  std::uint32_t endpoint_latency_ms(const std::string& id) const;
  backend::Host& host() const;

  ReceiverOptions options_;
  discovery::ReceiverAdvertListPtr adverts_;
  std::vector<ReceiverRecord> records_;
  std::map<std::string, OutputMixer> mixers_;
  std::shared_ptr<HubShared> hub_;
  std::optional<std::thread> demux_thread_;
  std::optional<std::thread> listener_thread_;
  // Handshake threads of this and earlier hub runs, joined when the state goes.
  std::vector<std::shared_ptr<core::ThreadGroup>> handshake_threads_;
  std::uint16_t bound_udp_port_ = 0;
  std::uint16_t bound_handshake_port_ = 0;
};

}  // namespace vendaro::audio
