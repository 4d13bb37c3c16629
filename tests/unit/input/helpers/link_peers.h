#pragma once

#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>

#include "input/wire/noise.h"
#include "input/wire/secure.h"
#include "support/loopback.h"

namespace vendaro::input::test {

inline DeviceIdentity make_identity() {
  auto kp = *noise::generate_keypair();
  return DeviceIdentity{kp.private_key, kp.public_key};
}

using net::TcpStream;

// A connected pair of loopback TCP streams (client, server).
inline std::pair<TcpStream, TcpStream> tcp_pair() {
  return vendaro::testing::loopback_tcp_pair();
}

// Short waits for tests that run into time-outs.
inline LinkOptions quick_options() {
  LinkOptions o;
  o.handshake_timeout = std::chrono::milliseconds(300);
  o.link_timeout = std::chrono::milliseconds(300);
  o.connect_timeout = std::chrono::milliseconds(300);
  return o;
}

struct HandshakeResults {
  tl::expected<SecureLink, std::string> initiator;
  tl::expected<SecureLink, std::string> responder;
};

// Both ends in this process, the responder on its own thread.
inline HandshakeResults handshake_pair(const DeviceIdentity& a, const std::string& a_name,
                                       const DeviceIdentity& b, const std::string& b_name,
                                       const LinkOptions& a_opts = {},
                                       const LinkOptions& b_opts = {}) {
  auto [client, server] = tcp_pair();
  tl::expected<SecureLink, std::string> responder = tl::unexpected(std::string("not run"));
  std::thread t([&, s = std::move(server)]() mutable {
    responder = secure_handshake(std::move(s), b, b_name, false, b_opts);
  });
  auto initiator = secure_handshake(std::move(client), a, a_name, true, a_opts);
  t.join();
  return {std::move(initiator), std::move(responder)};
}

// Plays the initiator by hand: message 1, then reads message 2 (answering its size through
// `msg2_len`), then sends a message 3 that offers `offered_static` as its key, followed by junk
// where the proof of that key would be. A key nobody holds (all zeros) must never pass.
inline tl::expected<void, std::string> raw_initiator_offering(TcpStream& s,
                                                              const noise::Key& offered_static,
                                                              std::size_t* msg2_len = nullptr) {
  noise::SymmetricState ss;
  ss.initialize(noise::PROTOCOL_NAME);
  ss.mix_hash(INPUT_PROTOCOL_PROLOGUE);
  auto e = *noise::generate_keypair();
  std::vector<std::uint8_t> out(noise::MAX_MESSAGE_LEN);
  ss.mix_hash(e.public_key);
  ss.mix_hash({});
  if (auto r = net::write_frame(s, e.public_key); !r) return tl::unexpected(r.error().text);
  auto m2 = net::read_frame(s);
  if (!m2) return tl::unexpected(m2.error().text);
  if (msg2_len) *msg2_len = m2->size();
  if (m2->size() < 96) return tl::unexpected(std::string("short message 2"));
  noise::Key re;
  std::copy(m2->begin(), m2->begin() + 32, re.begin());
  ss.mix_hash(re);
  ss.mix_key(*noise::x25519(e.private_key, re));
  noise::Key rs;
  if (!ss.decrypt_and_hash(std::span(m2->data() + 32, 48), rs)) {
    return tl::unexpected(std::string("bad message 2"));
  }
  ss.mix_key(*noise::x25519(e.private_key, rs));
  std::vector<std::uint8_t> payload(m2->size() - 80);
  if (!ss.decrypt_and_hash(std::span(m2->data() + 80, m2->size() - 80), payload)) {
    return tl::unexpected(std::string("bad payload"));
  }
  auto n = ss.encrypt_and_hash(offered_static, out);
  std::vector<std::uint8_t> m3(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  m3.resize(m3.size() + 24, 0x5A);
  if (auto r = net::write_frame(s, m3); !r) return tl::unexpected(r.error().text);
  return {};
}

// A correct initiator whose third message carries `payload` in place of its Hello.
inline void raw_initiator_with_payload(TcpStream& s, std::span<const std::uint8_t> payload) {
  auto kp = *noise::generate_keypair();
  auto b = *noise_builder();
  (void)b.local_private_key(kp.private_key);
  auto hs = *b.build_initiator();
  std::vector<std::uint8_t> out(noise::MAX_MESSAGE_LEN), in(noise::MAX_MESSAGE_LEN);
  auto n1 = hs.write_message({}, out);
  if (!n1 || !net::write_frame(s, std::span(out.data(), *n1))) return;
  auto m2 = net::read_frame(s);
  if (!m2 || !hs.read_message(*m2, in)) return;
  auto n3 = hs.write_message(payload, out);
  if (n3) (void)net::write_frame(s, std::span(out.data(), *n3));
}

}  // namespace vendaro::input::test
