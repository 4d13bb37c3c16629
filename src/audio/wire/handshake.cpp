#include "audio/wire/handshake.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/random.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "net/byte_order.h"

namespace vendaro::audio {
namespace {

auto& log() {
  static auto l = core::logger("vendaro_lib::audio::crypto");
  return l;
}

constexpr const char* VERSION_MISMATCH_TEXT =
    "Receiver protocol version mismatch. Both devices must run the same Vendaro version.";
constexpr const char* CONFIRMATION_FAILED_TEXT = "Handshake confirmation failed";

HandshakeError fatal(std::string m) {
  return {std::move(m), true};
}
HandshakeError retryable(std::string m) {
  return {std::move(m), false};
}

bool magic_ok(std::span<const std::uint8_t> msg) {
  return std::equal(HANDSHAKE_MAGIC.begin(), HANDSHAKE_MAGIC.end(), msg.begin());
}

std::optional<HandshakeError> check_destination(std::string_view destination_id) {
  if (destination_id.empty()) return fatal("A destination receiver must be selected");
  if (destination_id.size() > DESTINATION_FIELD_BYTES) {
    return fatal("Destination receiver id is too long");
  }
  return std::nullopt;
}

}  // namespace

tl::expected<HelloBytes, HandshakeError> encode_hello(const PublicKey& sender_public,
                                                      std::string_view destination_id) {
  if (auto e = check_destination(destination_id)) return tl::unexpected(*e);
  HelloBytes hello{};
  std::copy(HANDSHAKE_MAGIC.begin(), HANDSHAKE_MAGIC.end(), hello.begin());
  hello[4] = HANDSHAKE_VERSION;
  hello[5] = AUDIO_PROTOCOL_VERSION;
  std::copy(sender_public.begin(), sender_public.end(), hello.begin() + 6);
  std::copy(destination_id.begin(), destination_id.end(), hello.begin() + 38);
  return hello;
}

std::optional<ParsedHello> parse_hello(std::span<const std::uint8_t, HELLO_BYTES> hello) {
  if (!magic_ok(hello)) return std::nullopt;
  ParsedHello p;
  p.handshake_version = hello[4];
  p.protocol_version = hello[5];
  std::copy_n(hello.begin() + 6, PUBLIC_KEY_BYTES, p.sender_public.begin());
  auto field = hello.subspan(38, DESTINATION_FIELD_BYTES);
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  std::string_view raw(reinterpret_cast<const char*>(field.data()),
                       static_cast<std::size_t>(end - field.begin()));
  p.destination_id = std::string(core::trim_unicode_white_space(core::to_valid_utf8(raw)));
  return p;
}

tl::expected<ReplyPlan, std::string> plan_reply(const ParsedHello& hello, const KeyPair& own,
                                                const std::set<std::uint32_t>& reserved,
                                                const std::set<std::string>& running_receivers,
                                                const std::function<std::uint32_t()>& draw) {
  ReplyPlan plan;
  if (hello.handshake_version != HANDSHAKE_VERSION ||
      hello.protocol_version != AUDIO_PROTOCOL_VERSION) {
    plan.status = HandshakeStatus::VersionMismatch;
  } else if (!hello.destination_id.empty() && running_receivers.contains(hello.destination_id)) {
    plan.status = HandshakeStatus::Accepted;
  } else {
    plan.status = HandshakeStatus::UnknownReceiver;
  }

  KeyConfirmation confirmation{};
  if (plan.status == HandshakeStatus::Accepted) {
    std::uint32_t id = draw();
    while (id == 0 || reserved.contains(id)) id = draw();
    plan.stream_id = id;
    auto shared = x25519(own.secret, hello.sender_public);
    if (!shared) return tl::unexpected(std::string("Invalid handshake hello"));
    auto key = derive_session_key(*shared, hello.sender_public, own.public_key);
    if (!key) return tl::unexpected(key.error());
    plan.session_key = *key;
    auto sealed = seal_key_confirmation(*key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN,
                                        confirmation_ad(hello.sender_public, own.public_key));
    if (!sealed) return tl::unexpected(sealed.error());
    confirmation = *sealed;
  }

  auto& r = plan.reply;
  std::copy(HANDSHAKE_MAGIC.begin(), HANDSHAKE_MAGIC.end(), r.begin());
  r[4] = HANDSHAKE_VERSION;
  r[5] = AUDIO_PROTOCOL_VERSION;
  std::copy(own.public_key.begin(), own.public_key.end(), r.begin() + 6);
  r[38] = static_cast<std::uint8_t>(plan.status);
  net::store_le32(r.data() + 39, plan.stream_id);
  std::copy(confirmation.begin(), confirmation.end(), r.begin() + 43);
  return plan;
}

tl::expected<AcceptedReply, HandshakeError> check_reply(
    std::span<const std::uint8_t, REPLY_BYTES> reply, const KeyPair& own) {
  if (!magic_ok(reply)) return tl::unexpected(fatal("Invalid handshake reply"));
  if (reply[4] != HANDSHAKE_VERSION || reply[5] != AUDIO_PROTOCOL_VERSION) {
    return tl::unexpected(fatal(VERSION_MISMATCH_TEXT));
  }
  const std::uint8_t status = reply[38];
  if (status == static_cast<std::uint8_t>(HandshakeStatus::VersionMismatch)) {
    return tl::unexpected(fatal(VERSION_MISMATCH_TEXT));
  }
  if (status == static_cast<std::uint8_t>(HandshakeStatus::UnknownReceiver)) {
    return tl::unexpected(
        retryable("That receiver is not available on the remote device (is it started?)."));
  }
  if (status != static_cast<std::uint8_t>(HandshakeStatus::Accepted)) {
    return tl::unexpected(fatal("Handshake rejected (" + std::to_string(status) + ")"));
  }
  AcceptedReply out;
  out.stream_id = net::load_le32(reply.data() + 39);
  if (out.stream_id == 0) return tl::unexpected(fatal("Receiver assigned invalid stream id"));

  std::copy_n(reply.begin() + 6, PUBLIC_KEY_BYTES, out.receiver_public.begin());
  // A small-order key gives no shared secret; such a reply cannot come from a real receiver.
  auto shared = x25519(own.secret, out.receiver_public);
  if (!shared) return tl::unexpected(fatal("Invalid handshake reply"));
  auto key = derive_session_key(*shared, own.public_key, out.receiver_public);
  if (!key) return tl::unexpected(fatal(key.error()));
  out.session_key = *key;
  if (!open_key_confirmation(out.session_key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN,
                             confirmation_ad(own.public_key, out.receiver_public),
                             reply.subspan(43, KEY_CONFIRMATION_BYTES))) {
    return tl::unexpected(fatal(CONFIRMATION_FAILED_TEXT));
  }
  return out;
}

tl::expected<SenderSession, HandshakeError> sender_handshake(std::string_view target,
                                                             std::string_view destination_id,
                                                             std::uint16_t port,
                                                             const HandshakeTimeouts& timeouts) {
  if (auto e = check_destination(destination_id)) return tl::unexpected(*e);
  auto address = net::SocketAddress::parse(net::join_host_port(target, port));
  if (!address) return tl::unexpected(fatal("Invalid handshake address: " + address.error()));

  auto connected = net::TcpStream::connect(*address, timeouts.connect);
  if (!connected) {
    return tl::unexpected(retryable("Handshake connect failed: " + connected.error().text));
  }
  net::TcpStream conn = std::move(*connected);
  (void)conn.set_read_timeout(timeouts.io);
  (void)conn.set_write_timeout(timeouts.io);

  const KeyPair own = generate_key_pair();
  auto hello = encode_hello(own.public_key, destination_id);
  if (!hello) return tl::unexpected(hello.error());
  if (auto w = conn.write_all(*hello); !w) {
    return tl::unexpected(retryable("Handshake write failed: " + w.error().text));
  }

  ReplyBytes reply{};
  if (auto r = conn.read_exact(reply); !r) {
    return tl::unexpected(retryable("Handshake read failed: " + r.error().text));
  }
  auto accepted = check_reply(reply, own);
  if (!accepted) {
    if (accepted.error().message == CONFIRMATION_FAILED_TEXT) {
      std::this_thread::sleep_for(timeouts.confirm_penalty);
    }
    return tl::unexpected(accepted.error());
  }

  auto confirmation =
      seal_key_confirmation(accepted->session_key, SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TOKEN,
                            confirmation_ad(own.public_key, accepted->receiver_public));
  if (!confirmation) return tl::unexpected(fatal(confirmation.error()));
  if (auto w = conn.write_all(*confirmation); !w) {
    return tl::unexpected(retryable("Handshake confirm failed: " + w.error().text));
  }

  prepare_control_link(conn);
  SenderSession session;
  session.session_key = accepted->session_key;
  session.control_link = std::move(conn);
  session.stream_id = accepted->stream_id;
  return session;
}

tl::expected<InboundSession, std::string> receiver_handshake(
    net::TcpStream connection, const std::set<std::uint32_t>& reserved_stream_ids,
    const std::set<std::string>& running_receiver_ids, const HandshakeTimeouts& timeouts) {
  const net::Deadline deadline = net::deadline_after(timeouts.whole);
  net::TcpStream conn = std::move(connection);
  (void)conn.set_read_timeout(timeouts.io);
  (void)conn.set_write_timeout(timeouts.io);
  if (auto b = conn.set_blocking(true); !b) {
    return tl::unexpected("Handshake stream blocking mode: " + b.error().text);
  }

  HelloBytes hello_bytes{};
  if (auto r = conn.read_exact(hello_bytes, deadline); !r) {
    return tl::unexpected("Handshake read failed: " + r.error().text);
  }
  auto hello = parse_hello(hello_bytes);
  if (!hello) return tl::unexpected(std::string("Invalid handshake hello"));

  const KeyPair own = generate_key_pair();
  auto plan = plan_reply(*hello, own, reserved_stream_ids, running_receiver_ids,
                         [] { return core::random_u32(); });
  if (!plan) return tl::unexpected(plan.error());

  if (auto w = conn.write_all(plan->reply, deadline); !w) {
    return tl::unexpected("Handshake write failed: " + w.error().text);
  }
  if (plan->status == HandshakeStatus::VersionMismatch) {
    return tl::unexpected(std::string("Handshake rejected"));
  }
  if (plan->status == HandshakeStatus::UnknownReceiver) {
    return tl::unexpected(std::string("Unknown or stopped destination receiver"));
  }

  KeyConfirmation confirmation{};
  if (auto r = conn.read_exact(confirmation, deadline); !r) {
    return tl::unexpected("Handshake confirm read failed: " + r.error().text);
  }
  if (!open_key_confirmation(plan->session_key, SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TOKEN,
                             confirmation_ad(hello->sender_public, own.public_key), confirmation)) {
    std::this_thread::sleep_for(timeouts.confirm_penalty);
    return tl::unexpected(std::string(CONFIRMATION_FAILED_TEXT));
  }

  prepare_control_link(conn);
  InboundSession session;
  auto peer = conn.peer_address();
  session.peer_address = peer ? peer->to_string() : std::string();
  session.control_link = std::move(conn);
  session.stream_id = plan->stream_id;
  session.session_key = plan->session_key;
  session.destination_id = hello->destination_id;
  return session;
}

namespace {

// What a handshake thread uses. It holds no share of the thread group it runs in: a thread left
// holding the last share would destroy the group, and with it join itself.
struct ConnectionShared {
  SharedStreamIds reserved;
  SharedReceiverIds receivers;
  SessionCallback on_session;
  HandshakeTimeouts timeouts;
  std::shared_ptr<std::atomic<std::size_t>> in_progress;
};

struct ListenerShared {
  std::shared_ptr<std::atomic<bool>> running;
  HandshakeListenerOptions options;
  std::shared_ptr<core::ThreadGroup> connections;
  std::shared_ptr<ConnectionShared> connection;
};

void handshake_connection_thread(net::TcpStream conn, std::string peer,
                                 std::shared_ptr<ConnectionShared> shared) {
  std::set<std::uint32_t> reserved;
  if (auto g = shared->reserved->lock()) reserved = **g;
  std::set<std::string> receivers;
  if (auto g = shared->receivers->lock()) receivers = **g;

  auto result = receiver_handshake(std::move(conn), reserved, receivers, shared->timeouts);
  if (result) {
    log()->info("[HANDSHAKE] Session {} → {} from {}", result->stream_id, result->destination_id,
                peer);
    try {
      shared->on_session(result->stream_id, result->session_key, std::move(result->control_link),
                         peer, result->destination_id);
    } catch (const std::exception& e) {
      log()->error("[HANDSHAKE] Admitting stream {} failed: {}", result->stream_id, e.what());
    }
  } else {
    log()->warn("[HANDSHAKE] Failed from {}: {}", peer, result.error());
  }
  shared->in_progress->fetch_sub(1);
}

void handshake_listener_thread(net::TcpListener listener, std::uint16_t port,
                               std::shared_ptr<ListenerShared> shared) {
  log()->info("[HANDSHAKE] Listening on port {}", port);
  while (shared->running->load()) {
    shared->connections->reap();
    auto accepted = listener.accept(shared->options.accept_poll);
    if (!accepted) {
      if (accepted.error().code == EINTR) continue;
      log()->error("[HANDSHAKE] Accept error: {}", accepted.error().text);
      std::this_thread::sleep_for(shared->options.accept_poll);
      continue;
    }
    if (!*accepted) continue;
    net::TcpStream conn = std::move((*accepted)->stream);
    const std::string peer = (*accepted)->peer.to_string();
    log()->info("[HANDSHAKE] Connection from {}", peer);
    auto& in_progress = *shared->connection->in_progress;
    if (in_progress.fetch_add(1) >= shared->options.max_pending) {
      in_progress.fetch_sub(1);
      log()->warn("[HANDSHAKE] Too many handshakes in progress; dropping {}", peer);
      continue;
    }
    try {
      shared->connections->spawn([c = std::make_shared<net::TcpStream>(std::move(conn)), peer,
                                  connection = shared->connection]() mutable {
        handshake_connection_thread(std::move(*c), peer, std::move(connection));
      });
    } catch (const std::system_error& e) {
      in_progress.fetch_sub(1);
      log()->warn("[HANDSHAKE] Failed from {}: {}", peer, e.what());
    }
  }
  log()->info("[HANDSHAKE] Listener stopped");
}

}  // namespace

tl::expected<HandshakeListener, std::string> start_handshake_listener(
    std::uint16_t port, std::shared_ptr<std::atomic<bool>> running, SharedStreamIds reserved,
    SharedReceiverIds running_receivers, SessionCallback on_session,
    HandshakeListenerOptions options) {
  const auto bind_error = [port](const std::string& why) {
    return tl::unexpected("Failed to bind handshake port " + std::to_string(port) + ": " + why);
  };
  auto address = net::SocketAddress::parse(net::join_host_port(options.bind_ip, port));
  if (!address) return bind_error(address.error());
  auto listener = net::TcpListener::bind(*address, 128);
  if (!listener) return bind_error(listener.error().text);
  const std::uint16_t bound_port = listener->local_port();

  auto connection = std::make_shared<ConnectionShared>();
  connection->reserved = std::move(reserved);
  connection->receivers = std::move(running_receivers);
  connection->on_session = std::move(on_session);
  connection->timeouts = options.timeouts;
  connection->in_progress = std::make_shared<std::atomic<std::size_t>>(0);
  auto shared = std::make_shared<ListenerShared>();
  shared->running = std::move(running);
  shared->options = std::move(options);
  shared->connections = std::make_shared<core::ThreadGroup>();
  shared->connection = connection;

  HandshakeListener out;
  out.port = bound_port;
  out.in_progress = connection->in_progress;
  out.connections = shared->connections;
  try {
    out.thread = std::thread(handshake_listener_thread, std::move(*listener), bound_port, shared);
  } catch (const std::system_error& e) {
    return tl::unexpected("Failed to start the handshake listener: " + std::string(e.what()));
  }
  return out;
}

}  // namespace vendaro::audio
