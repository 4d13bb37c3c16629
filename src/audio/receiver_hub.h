#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "audio/codec.h"
#include "audio/control_link.h"
#include "audio/crypto.h"
#include "audio/jitter_buffer.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/thread_group.h"
#include "net/udp.h"

// The receiver hub's shared tables and its threads: admission of streams whose handshake
// succeeded, the UDP demultiplexer and one thread per stream watching its control link. The
// tables are shared with the mixers' playback callbacks; no thread here takes the
// ReceiverState lock. Lock order: `streams`, then a stream's playout, `running_receiver_ids`,
// `reserved_stream_ids` or `routes`; never `streams` while holding one of those.
namespace vendaro::audio {

inline constexpr std::size_t MAX_INBOUND_STREAMS = 16;
inline constexpr std::chrono::milliseconds DEMUX_READ_TIMEOUT{20};
// The pause after a receive error that is not a time-out, so a broken socket cannot spin.
inline constexpr std::chrono::milliseconds DEMUX_ERROR_PAUSE{50};
// An unchanged receive error is logged again at most this often.
inline constexpr std::chrono::seconds DEMUX_ERROR_LOG_INTERVAL{5};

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

// The address part of "ip:port"; the text unchanged when it does not parse.
std::string peer_ip_of(const std::string& peer_address);

// Admits a stream whose handshake succeeded, or refuses it by closing its control link: when
// the hub stopped or the receiver is not running, or when the table is full. An entry already
// under the same id is stopped and replaced. Starts the stream's thread.
void admit_inbound_stream(const std::shared_ptr<HubShared>& hub, std::uint32_t stream_id,
                          const SessionKey& key, net::TcpStream control_link,
                          const std::string& peer_address, const std::string& destination_id);

// The body of one stream's thread: reads the sender's identity, then watches the control link
// until the peer closes it (the entry is removed) or the stream is stopped.
void inbound_stream_thread(std::shared_ptr<HubShared> hub, net::TcpStream control_link,
                           SessionKey key, std::uint32_t stream_id, StopFlag stop_flag);

// Handles one received datagram: header checks, lookup, opening in place and the push into the
// stream's jitter buffer. Answers true when it was pushed. Allocates nothing.
bool demux_datagram(HubShared& hub, std::span<std::uint8_t> datagram,
                    const net::SocketAddress& from);

// The demultiplexer's I/O, so its loop can run against a scripted socket.
struct DemuxIo {
  // One datagram into `buffer`: its length and source, or the errno of the failure.
  std::function<tl::expected<std::size_t, int>(std::span<std::uint8_t> buffer,
                                               net::SocketAddress& from)>
      receive;
  std::function<void(std::chrono::milliseconds)> pause;
};

// The demultiplexer loop: runs while `hub_running` is set.
void run_udp_demux(HubShared& hub, DemuxIo& io, std::uint16_t port);

// Starts the demultiplexer thread on a bound UDP socket, which it closes when it ends.
tl::expected<std::thread, std::string> start_udp_demux(std::shared_ptr<HubShared> hub,
                                                       net::UdpSocket socket, std::uint16_t port);

}  // namespace vendaro::audio
