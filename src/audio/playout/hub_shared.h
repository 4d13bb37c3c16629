#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "audio/dsp/codec.h"
#include "audio/playout/stream_playout.h"
#include "audio/wire/control_link.h"
#include "audio/wire/crypto.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/thread_group.h"

// The receiver hub's shared tables: filled by the hub's admission and demultiplexer, read by the
// mixers' playback callbacks. Lock order: `streams`, then a stream's playout,
// `running_receiver_ids`, `reserved_stream_ids` or `routes`; never `streams` while holding one
// of those.
namespace vendaro::audio {

inline constexpr std::size_t MAX_INBOUND_STREAMS = 16;

using SharedPlayout = std::shared_ptr<core::Guarded<StreamPlayout>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct InboundStreamEntry {
  std::string destination_id;
  // The sender's address without port.
  std::string peer_ip;
  // None until the control link has delivered it.
  std::optional<SenderInfo> sender_info;
  SharedPlayout playout;
  // Set when the receiver or the hub stops the stream. It also tells one admission of an id
  // from a later one under the same id.
  StopFlag stop_flag;
  SessionKey session_key{};
};

using StreamTable = std::map<std::uint32_t, InboundStreamEntry>;

// Where a running receiver plays: its mixer's device key and its volume.
struct OutputRoute {
  std::string device_key;
  float volume = 1.0f;
};

using RouteTable = std::map<std::string, OutputRoute>;

struct HubShared {
  explicit HubShared(core::Clock& c, std::size_t max = MAX_INBOUND_STREAMS)
      : clock(c), max_streams(max) {}

  core::Guarded<StreamTable> streams;
  core::Guarded<std::set<std::uint32_t>> reserved_stream_ids;
  core::Guarded<std::set<std::string>> running_receiver_ids;
  core::Guarded<RouteTable> routes;
  std::atomic<bool> hub_running{false};
  // Datagrams pushed since the hub started.
  std::atomic<std::uint64_t> packet_counter{0};
  // The latency the stream information shows.
  std::atomic<std::uint32_t> hub_latency_ms{0};

  core::Clock& clock;
  std::size_t max_streams;
  // Makes each new stream's decoder (tests use one without Opus).
  std::function<AudioDecoder()> make_decoder = [] { return AudioDecoder(); };

  // The inbound stream threads; the owner joins them before it goes away (each ends within a
  // control-link poll once the hub stops).
  core::ThreadGroup stream_threads;
  // True when none is left within `limit`.
  bool wait_stream_threads(std::chrono::milliseconds limit) {
    return stream_threads.wait_all(limit);
  }
};

}  // namespace vendaro::audio
