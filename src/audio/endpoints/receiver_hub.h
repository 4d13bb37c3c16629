#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "audio/playout/hub_shared.h"
#include "audio/wire/control_link.h"
#include "audio/wire/crypto.h"
#include "net/udp.h"

// The receiver hub's threads: admission of streams whose handshake succeeded, the UDP
// demultiplexer and one thread per stream watching its control link. Their tables (HubShared)
// are shared with the mixers' playback callbacks; no thread here takes the ReceiverState lock.
namespace vendaro::audio {

inline constexpr std::chrono::milliseconds DEMUX_READ_TIMEOUT{20};
// The pause after a receive error that is not a time-out, so a broken socket cannot spin.
inline constexpr std::chrono::milliseconds DEMUX_ERROR_PAUSE{50};
// An unchanged receive error is logged again at most this often.
inline constexpr std::chrono::seconds DEMUX_ERROR_LOG_INTERVAL{5};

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
