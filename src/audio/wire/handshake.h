#pragma once

#include <tl/expected.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "audio/wire/control_link.h"
#include "audio/wire/crypto.h"
#include "core/guarded.h"
#include "core/thread_group.h"
#include "net/tcp.h"

namespace vendaro::audio {

inline constexpr std::uint16_t AUDIO_HANDSHAKE_PORT = 45680;
inline constexpr std::uint8_t HANDSHAKE_VERSION = 1;
inline constexpr std::array<std::uint8_t, 4> HANDSHAKE_MAGIC = {'V', 'D', 'H', '1'};
inline constexpr std::size_t HELLO_BYTES = 102;
inline constexpr std::size_t REPLY_BYTES = 68;
inline constexpr std::size_t DESTINATION_FIELD_BYTES = 64;
inline constexpr std::size_t MAX_PENDING_HANDSHAKES = 16;

using HelloBytes = std::array<std::uint8_t, HELLO_BYTES>;
using ReplyBytes = std::array<std::uint8_t, REPLY_BYTES>;

enum class HandshakeStatus : std::uint8_t {
  Accepted = 0,
  VersionMismatch = 2,
  UnknownReceiver = 3,
};

// Time-outs of the exchange; tests shorten them.
struct HandshakeTimeouts {
  std::chrono::milliseconds connect{400};
  std::chrono::milliseconds io{3'000};
  // The pause before a failed confirmation closes the connection.
  std::chrono::milliseconds confirm_penalty{400};
  // The whole exchange on the receiving side, counted from accept: a peer that dribbles its
  // bytes within each read's time-out still loses its slot when this has passed.
  std::chrono::milliseconds whole{5'000};
};

// The sender side's failure: a fatal one ends the sender, any other is retried.
struct HandshakeError {
  std::string message;
  bool fatal = false;
};

struct SenderSession {
  SessionKey session_key{};
  net::TcpStream control_link;
  std::uint32_t stream_id = 0;
};

struct InboundSession {
  net::TcpStream control_link;
  std::uint32_t stream_id = 0;
  SessionKey session_key{};
  std::string destination_id;
  std::string peer_address;  // "ip:port"
};

// Wire forms, with no I/O.

// Errors (fatal): "A destination receiver must be selected", "Destination receiver id is too long".
tl::expected<HelloBytes, HandshakeError> encode_hello(const PublicKey& sender_public,
                                                      std::string_view destination_id);

struct ParsedHello {
  std::uint8_t handshake_version = 0;
  std::uint8_t protocol_version = 0;
  PublicKey sender_public{};
  // The destination field up to its first zero byte, UTF-8 with invalid sequences replaced,
  // trimmed of white space.
  std::string destination_id;
};
// None when the magic is not "VDH1".
std::optional<ParsedHello> parse_hello(std::span<const std::uint8_t, HELLO_BYTES> hello);

// What the receiver answers a hello with.
struct ReplyPlan {
  ReplyBytes reply{};
  HandshakeStatus status = HandshakeStatus::UnknownReceiver;
  std::uint32_t stream_id = 0;
  SessionKey session_key{};
};
// Decides the status, draws the stream id (never 0 or reserved; `draw` gives candidates) and
// builds the reply with the receiver's confirmation. Errors: "Invalid handshake hello" (a
// sender key that yields no shared secret), "HKDF expand failed", "Confirm encrypt failed".
tl::expected<ReplyPlan, std::string> plan_reply(const ParsedHello& hello, const KeyPair& own,
                                                const std::set<std::uint32_t>& reserved,
                                                const std::set<std::string>& running_receivers,
                                                const std::function<std::uint32_t()>& draw);

struct AcceptedReply {
  std::uint32_t stream_id = 0;
  SessionKey session_key{};
  PublicKey receiver_public{};
};
// Checks a reply as the sender, in the order the errors are listed in `sender_handshake`, and
// verifies the receiver's confirmation.
tl::expected<AcceptedReply, HandshakeError> check_reply(
    std::span<const std::uint8_t, REPLY_BYTES> reply, const KeyPair& own);

// The sender side: connects to `target` (a numeric address) on `port`, exchanges keys for the
// receiver `destination_id` and returns the session with its control link.
tl::expected<SenderSession, HandshakeError> sender_handshake(
    std::string_view target, std::string_view destination_id,
    std::uint16_t port = AUDIO_HANDSHAKE_PORT, const HandshakeTimeouts& timeouts = {});

// The receiver side on an accepted connection, against snapshots of the reserved stream ids and
// the running receivers. The connection is closed on every failure.
tl::expected<InboundSession, std::string> receiver_handshake(
    net::TcpStream connection, const std::set<std::uint32_t>& reserved_stream_ids,
    const std::set<std::string>& running_receiver_ids, const HandshakeTimeouts& timeouts = {});

using SharedStreamIds = std::shared_ptr<core::Guarded<std::set<std::uint32_t>>>;
using SharedReceiverIds = std::shared_ptr<core::Guarded<std::set<std::string>>>;

// Admits a new stream; called on the handshake's own thread, which waits for it to return. It
// takes over the control link. The peer is "ip:port".
using SessionCallback =
    std::function<void(std::uint32_t stream_id, const SessionKey& key, net::TcpStream control_link,
                       const std::string& peer_address, const std::string& destination_id)>;

struct HandshakeListenerOptions {
  std::string bind_ip = "0.0.0.0";
  std::size_t max_pending = MAX_PENDING_HANDSHAKES;
  std::chrono::milliseconds accept_poll{50};
  HandshakeTimeouts timeouts{};
};

struct HandshakeListener {
  std::thread thread;
  // The bound port (the one asked for, or the system's choice for 0).
  std::uint16_t port = 0;
  // Connections between accept and the end of their handshake thread.
  std::shared_ptr<std::atomic<std::size_t>> in_progress;
  // The handshake threads. The listener does not wait for them when it stops (each ends by
  // itself within the handshake's deadline); the owner joins them at the latest when it goes.
  std::shared_ptr<core::ThreadGroup> connections;
};

// Binds the handshake listener and starts its thread, which accepts while `running` is set and
// runs each connection's handshake on a thread of its own. Errors: "Failed to bind handshake
// port {}: {}". The owner clears `running`
// and joins the thread.
tl::expected<HandshakeListener, std::string> start_handshake_listener(
    std::uint16_t port, std::shared_ptr<std::atomic<bool>> running, SharedStreamIds reserved,
    SharedReceiverIds running_receivers, SessionCallback on_session,
    HandshakeListenerOptions options = {});

}  // namespace vendaro::audio
