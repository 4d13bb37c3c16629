#pragma once

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/wire/identity.h"
#include "input/wire/noise.h"
#include "input/wire/protocol.h"
#include "net/address.h"
#include "net/framing.h"
#include "net/tcp.h"

// The secure link between a controlling device (initiator, dials) and a controlled device
// (responder, accepts): a Noise XX handshake that authenticates both static keys and exchanges
// Hellos, then one ChaCha20-Poly1305 frame per InputMessage.
namespace vendaro::input {

inline constexpr std::uint16_t INPUT_TCP_PORT = 45681;
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{800};
inline constexpr std::chrono::milliseconds HANDSHAKE_IO_TIMEOUT{4000};
inline constexpr std::chrono::milliseconds LINK_IO_TIMEOUT{3000};
inline constexpr int LINK_SEND_BUFFER = 65536;
// The kernel doubles it for its own book-keeping; the window it then offers holds about one
// clipboard chunk, so a key sent during a transfer finds little more than that ahead of it.
inline constexpr int LINK_RECEIVE_BUFFER = 32768;
// Bytes a link's socket may hold that are not yet on their way: less than a clipboard chunk.
inline constexpr int LINK_UNSENT_LIMIT = 16384;
inline constexpr std::string_view NOISE_PARAMS = noise::PROTOCOL_NAME;
// Marks this product's input protocol; both ends must use it or the handshake fails.
inline constexpr std::array<std::uint8_t, 16> INPUT_PROTOCOL_PROLOGUE = {
    'V', 'e', 'n', 'd', 'a', 'r', 'o', 'I', 'n', 'p', 'u', 't', 'L', 'i', 'n', 'k'};
inline constexpr const char* UNKNOWN_DEVICE_NAME = "Unknown device";
inline constexpr std::size_t MAX_PEER_NAME_CHARS = 64;

// What a handshake may differ in. Real links use the defaults; tests and tools vary the rest to
// act as a peer from another build or to shorten the waits.
struct LinkOptions {
  std::span<const std::uint8_t> prologue = INPUT_PROTOCOL_PROLOGUE;
  std::uint8_t version = INPUT_PROTOCOL_VERSION;
  std::uint16_t port = INPUT_TCP_PORT;
  std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
  std::chrono::milliseconds handshake_timeout = HANDSHAKE_IO_TIMEOUT;
  std::chrono::milliseconds link_timeout = LINK_IO_TIMEOUT;
  // Told the socket once it is connected, before the handshake, so that a dialler that is told
  // to stop can shut it down instead of waiting out the handshake.
  std::function<void(int fd)> on_connected;
};

// A Noise builder with NOISE_PARAMS and the prologue. Errors: "Bad Noise params: {}",
// "Noise prologue: {}".
tl::expected<noise::Builder, std::string> noise_builder(
    std::span<const std::uint8_t> prologue = INPUT_PROTOCOL_PROLOGUE);

// The pairing code of a handshake hash: its first 4 bytes little-endian, modulo 1,000,000.
std::uint32_t pairing_code(const noise::Hash& handshake_hash);

// The peer's Hello name as shown: control characters dropped, the first 64 characters kept,
// white space trimmed; empty becomes "Unknown device".
std::string clean_peer_name(std::string_view name);

// What the link's address field takes besides the strict numeric form: a port with leading
// zeros and an IPv6 scope given by interface name.
inline constexpr net::AddressForms LINK_ADDRESS_FORMS{.port_leading_zeros = true,
                                                      .named_scope = true};

// Sets the socket send buffer to LINK_SEND_BUFFER, so a peer that stops reading makes sends
// fail after the write time-out instead of queueing without bound.
void limit_send_buffer(net::TcpStream& stream);

// Fixes the socket receive buffer at LINK_RECEIVE_BUFFER. Left to itself the kernel grows it to
// megabytes while a clipboard image streams in, and every key sent after the image then waits
// behind what it holds.
void limit_receive_buffer(net::TcpStream& stream);

// Holds back writes while LINK_UNSENT_LIMIT bytes wait in the socket unsent, so a clipboard
// transfer leaves little in front of the next key on this side either.
void limit_unsent_bytes(net::TcpStream& stream);

// The shared send half of a link: copies are handles on one connection; any thread may send or
// close. Frames leave in the order they were sealed.
class LinkSender {
 public:
  // Errors: "Link poisoned", "Encrypt: {}", "Send: {}". A nonce that would wrap or a failed
  // write ends the connection, so a half-written frame is never followed by another.
  tl::expected<void, std::string> send(const InputMessage& msg) const;
  // Sends only if the socket takes the frame at once: false, with nothing sealed, when it would
  // have to wait. Errors as for send.
  tl::expected<bool, std::string> try_send(const InputMessage& msg) const;
  // Shuts the connection down both ways; a receive blocked elsewhere then fails. Never fails.
  void close() const;

  struct Shared;
  explicit LinkSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

// The receive half: one thread at a time.
class LinkReceiver {
 public:
  // Blocks until a frame arrives or the link time-out passes. Errors: "Receive: {}",
  // "Link poisoned", "Decrypt: {}", "Malformed message".
  tl::expected<InputMessage, std::string> receive();

  struct State;
  explicit LinkReceiver(std::unique_ptr<State> state);
  LinkReceiver(LinkReceiver&&) noexcept;
  LinkReceiver& operator=(LinkReceiver&&) noexcept;
  ~LinkReceiver();

 private:
  std::unique_ptr<State> state_;
};

struct SecureLink {
  LinkReceiver receiver;
  LinkSender sender;
  std::string peer_fingerprint;
  std::string peer_name;
  std::uint32_t code = 0;

  tl::expected<void, std::string> send(const InputMessage& msg) const { return sender.send(msg); }
  tl::expected<InputMessage, std::string> receive() { return receiver.receive(); }
  void close() const { sender.close(); }
};

// Assembles a link from a connected stream and a finished handshake's transport state. `reader`
// carries any bytes read past the handshake. Error: "Clone stream: {}".
tl::expected<SecureLink, std::string> make_secure_link(net::TcpStream stream,
                                                       net::FrameReader reader,
                                                       noise::TransportState transport,
                                                       std::string peer_fingerprint,
                                                       std::string peer_name, std::uint32_t code);

// Runs the handshake on a connected stream, which it consumes (closed on any failure).
// Errors: "Noise key: {}", "Noise init: {}", "Handshake I/O: {}", "Handshake failed: {}",
// "Peer sent an invalid hello", "Peer speaks input protocol {}, this device {}; update both",
// "Peer sent no identity key", "Clone stream: {}", and those of noise_builder.
tl::expected<SecureLink, std::string> secure_handshake(net::TcpStream stream,
                                                       const DeviceIdentity& identity,
                                                       std::string_view device_name, bool initiator,
                                                       const LinkOptions& options = {});

// Dials a numeric address (no name resolution) and runs the handshake as initiator. Errors:
// "Invalid address {}: {}", the refused / no-answer / "Connect to {} failed: {}" texts, and
// those of secure_handshake.
tl::expected<SecureLink, std::string> connect_secure_link(std::string_view host,
                                                          const DeviceIdentity& identity,
                                                          std::string_view device_name,
                                                          const LinkOptions& options = {});

}  // namespace vendaro::input
