#include "input/wire/secure.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/guarded.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace vendaro::input {
namespace {

using net::ByteBuffer;
using net::FrameReader;
using net::TcpStream;

auto& log() {
  static auto l = core::logger("vendaro_lib::input::secure");
  return l;
}

tl::unexpected<std::string> err(std::string text) {
  return tl::unexpected(std::move(text));
}

tl::expected<void, std::string> set_socket_option(net::TcpStream& stream, int level, int name,
                                                  int value) {
  if (::setsockopt(stream.fd(), level, name, &value, sizeof value) != 0) {
    return err(core::os_error_text(errno));
  }
  return {};
}

struct HandshakeIo {
  TcpStream& stream;
  FrameReader& reader;

  tl::expected<void, std::string> send(std::span<const std::uint8_t> msg) {
    if (auto r = write_frame(stream, msg); !r) return err("Handshake I/O: " + r.error().text);
    return {};
  }
  tl::expected<std::span<const std::uint8_t>, std::string> receive() {
    auto f = reader.read_frame(stream);
    if (!f) return err("Handshake I/O: " + f.error().text);
    return *f;
  }
};

}  // namespace

// ---- helpers ----

tl::expected<noise::Builder, std::string> noise_builder(std::span<const std::uint8_t> prologue) {
  auto b = noise::Builder::create(NOISE_PARAMS);
  if (!b) return err("Bad Noise params: " + b.error());
  if (auto r = b->prologue(prologue); !r) return err("Noise prologue: " + r.error());
  return std::move(*b);
}

std::uint32_t pairing_code(const noise::Hash& h) {
  std::uint32_t v = static_cast<std::uint32_t>(h[0]) | (static_cast<std::uint32_t>(h[1]) << 8) |
                    (static_cast<std::uint32_t>(h[2]) << 16) |
                    (static_cast<std::uint32_t>(h[3]) << 24);
  return v % 1'000'000;
}

std::string clean_peer_name(std::string_view raw) {
  std::string name = core::clean_display_text(raw, MAX_PEER_NAME_CHARS, core::BadUtf8::Replace);
  if (name.empty()) return UNKNOWN_DEVICE_NAME;
  return name;
}

void limit_send_buffer(net::TcpStream& stream) {
  if (auto r = stream.set_send_buffer(LINK_SEND_BUFFER); !r) {
    log()->debug("[INPUT] Can't limit the send queue: {}", r.error().text);
  }
}

void limit_receive_buffer(net::TcpStream& stream) {
  if (auto r = set_socket_option(stream, SOL_SOCKET, SO_RCVBUF, LINK_RECEIVE_BUFFER); !r) {
    log()->debug("[INPUT] Can't limit the receive queue: {}", r.error());
  }
}

void limit_unsent_bytes(net::TcpStream& stream) {
  if (auto r = set_socket_option(stream, IPPROTO_TCP, TCP_NOTSENT_LOWAT, LINK_UNSENT_LIMIT); !r) {
    log()->debug("[INPUT] Can't limit the unsent queue: {}", r.error());
  }
}

// ---- link halves ----

using SharedCipher = std::shared_ptr<core::Guarded<noise::TransportState>>;

struct LinkSender::Shared {
  struct Writer {
    TcpStream stream;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> frame;
  };
  core::Guarded<Writer> writer;
  SharedCipher cipher;

  Shared(TcpStream s, SharedCipher c)
      : writer(Writer{std::move(s), {}, {}}), cipher(std::move(c)) {}
};

struct LinkReceiver::State {
  TcpStream stream;
  FrameReader reader;
  SharedCipher cipher;
  ByteBuffer plain{net::MAX_FRAME_LEN};
};

LinkReceiver::LinkReceiver(std::unique_ptr<State> state) : state_(std::move(state)) {}
LinkReceiver::LinkReceiver(LinkReceiver&&) noexcept = default;
LinkReceiver& LinkReceiver::operator=(LinkReceiver&&) noexcept = default;
LinkReceiver::~LinkReceiver() = default;

namespace {

tl::expected<void, std::string> seal_and_write(LinkSender::Shared::Writer& writer,
                                               const SharedCipher& cipher,
                                               const InputMessage& msg) {
  writer.plain.clear();
  msg.encode_into(writer.plain);
  writer.frame.resize(2 + writer.plain.size() + noise::TAG_LEN);
  std::size_t sealed = 0;
  {
    auto c = cipher->lock();
    if (!c) return err("Link poisoned");
    auto n = (*c)->write_message(writer.plain, std::span(writer.frame).subspan(2));
    if (!n) {
      c->release();
      // An exhausted counter cannot seal again; end the link rather than leave it half-alive.
      writer.stream.shutdown();
      return err("Encrypt: " + n.error());
    }
    sealed = *n;
  }
  if (sealed > net::MAX_FRAME_LEN) {
    writer.stream.shutdown();
    return err("Encrypt: message too long");
  }
  net::put_frame_header(std::span(writer.frame).first<net::FRAME_HEADER_BYTES>(), sealed);
  if (auto r = writer.stream.write_all(std::span(writer.frame.data(), 2 + sealed)); !r) {
    // Part of the frame may be out; nothing may follow it on this stream.
    writer.stream.shutdown();
    return err("Send: " + r.error().text);
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> LinkSender::send(const InputMessage& msg) const {
  auto w = shared_->writer.lock();
  if (!w) return err("Link poisoned");
  return seal_and_write(**w, shared_->cipher, msg);
}

tl::expected<bool, std::string> LinkSender::try_send(const InputMessage& msg) const {
  auto w = shared_->writer.lock();
  if (!w) return err("Link poisoned");
  // Writable means room for far more than one small frame, and below the unsent limit; this
  // is the only writer while the lock is held, so the room is still there for the write.
  // A socket that isn't writable, dead ones included, is left to the blocking send.
  pollfd p{(*w)->stream.fd(), POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  if (auto r = seal_and_write(**w, shared_->cipher, msg); !r) return tl::unexpected(r.error());
  return true;
}

void LinkSender::close() const {
  auto w = shared_->writer.lock();
  if (!w) return;
  (*w)->stream.shutdown();
}

tl::expected<InputMessage, std::string> LinkReceiver::receive() {
  auto& s = *state_;
  auto frame = s.reader.read_frame(s.stream);
  if (!frame) return err("Receive: " + frame.error().text);
  std::size_t n = 0;
  {
    auto c = s.cipher->lock();
    if (!c) return err("Link poisoned");
    auto r = (*c)->read_message(*frame, s.plain.span());
    if (!r) return err("Decrypt: " + r.error());
    n = *r;
  }
  auto msg = InputMessage::decode(std::span(s.plain.data(), n));
  if (!msg) return err("Malformed message");
  return std::move(*msg);
}

tl::expected<SecureLink, std::string> make_secure_link(TcpStream stream, FrameReader reader,
                                                       noise::TransportState transport,
                                                       std::string peer_fingerprint,
                                                       std::string peer_name, std::uint32_t code) {
  auto writer = stream.try_clone();
  if (!writer) return err("Clone stream: " + writer.error().text);
  auto cipher = std::make_shared<core::Guarded<noise::TransportState>>(std::move(transport));
  auto state = std::make_unique<LinkReceiver::State>();
  state->stream = std::move(stream);
  state->reader = std::move(reader);
  state->cipher = cipher;
  return SecureLink{
      LinkReceiver(std::move(state)),
      LinkSender(std::make_shared<LinkSender::Shared>(std::move(*writer), std::move(cipher))),
      std::move(peer_fingerprint), std::move(peer_name), code};
}

// ---- handshake ----

tl::expected<SecureLink, std::string> secure_handshake(TcpStream stream,
                                                       const DeviceIdentity& identity,
                                                       std::string_view device_name, bool initiator,
                                                       const LinkOptions& options) {
  (void)stream.set_nodelay(true);
  stream.set_read_timeout(options.handshake_timeout);
  stream.set_write_timeout(options.handshake_timeout);

  auto builder = noise_builder(options.prologue);
  if (!builder) return err(builder.error());
  if (auto r = builder->local_private_key(identity.private_key); !r) {
    return err("Noise key: " + r.error());
  }
  auto hs = initiator ? builder->build_initiator() : builder->build_responder();
  if (!hs) return err("Noise init: " + hs.error());

  InputMessage own_hello = InputMessage::Hello{options.version, std::string(device_name)};
  const auto hello = own_hello.encode();
  ByteBuffer out(noise::MAX_MESSAGE_LEN);
  ByteBuffer in(noise::MAX_MESSAGE_LEN);
  FrameReader reader;
  HandshakeIo io{stream, reader};
  auto failed = [](const std::string& e) { return err("Handshake failed: " + e); };

  auto write = [&](std::span<const std::uint8_t> payload) -> tl::expected<void, std::string> {
    auto n = hs->write_message(payload, out.span());
    if (!n) return failed(n.error());
    return io.send(std::span(out.data(), *n));
  };
  auto read = [&]() -> tl::expected<std::size_t, std::string> {
    auto frame = io.receive();
    if (!frame) return tl::unexpected(frame.error());
    auto n = hs->read_message(*frame, in.span());
    if (!n) return failed(n.error());
    return *n;
  };

  std::size_t peer_len = 0;
  if (initiator) {
    if (auto r = write({}); !r) return err(r.error());
    auto n = read();
    if (!n) return err(n.error());
    peer_len = *n;
    if (auto r = write(hello); !r) return err(r.error());
  } else {
    if (auto n = read(); !n) return err(n.error());
    if (auto r = write(hello); !r) return err(r.error());
    auto n = read();
    if (!n) return err(n.error());
    peer_len = *n;
  }

  // Checked only now, so the peer has our Hello and can tell its user what is wrong too.
  auto peer = InputMessage::decode(std::span(in.data(), peer_len));
  const auto* peer_hello = peer ? peer->get_if<InputMessage::Hello>() : nullptr;
  if (peer_hello == nullptr) return err("Peer sent an invalid hello");
  if (peer_hello->version != INPUT_PROTOCOL_VERSION) {
    return err("Peer speaks input protocol " + std::to_string(peer_hello->version) +
               ", this device " + std::to_string(INPUT_PROTOCOL_VERSION) + "; update both");
  }
  auto remote = hs->remote_static();
  if (!remote) return err("Peer sent no identity key");
  std::uint32_t code = pairing_code(hs->handshake_hash());
  auto transport = std::move(*hs).into_transport();
  if (!transport) return failed(transport.error());

  stream.set_read_timeout(options.link_timeout);
  stream.set_write_timeout(options.link_timeout);
  limit_send_buffer(stream);
  limit_receive_buffer(stream);
  limit_unsent_bytes(stream);
  return make_secure_link(std::move(stream), std::move(reader), std::move(*transport),
                          fingerprint_of_key(*remote), clean_peer_name(peer_hello->name), code);
}

tl::expected<SecureLink, std::string> connect_secure_link(std::string_view host,
                                                          const DeviceIdentity& identity,
                                                          std::string_view device_name,
                                                          const LinkOptions& options) {
  auto addr =
      net::SocketAddress::parse(net::join_host_port(host, options.port), LINK_ADDRESS_FORMS);
  if (!addr) return err("Invalid address " + std::string(host) + ": " + addr.error());
  auto stream = TcpStream::connect(*addr, options.connect_timeout);
  if (!stream) {
    switch (stream.error().code) {
      case ECONNREFUSED:
        return err(std::string(host) +
                   " isn't accepting keyboard and mouse. Check that Vendaro is open there with "
                   "\"Let other devices control this one\" turned on.");
      case ETIMEDOUT:
        return err(std::string(host) + " didn't answer on port " + std::to_string(options.port) +
                   ". A firewall there may be blocking Vendaro.");
      default:
        return err("Connect to " + std::string(host) + " failed: " + stream.error().text);
    }
  }
  if (options.on_connected) options.on_connected(stream->fd());
  return secure_handshake(std::move(*stream), identity, device_name, true, options);
}

}  // namespace vendaro::input
