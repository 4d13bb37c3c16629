// The responder's side of the link handshake reads whatever a stranger on the LAN sends.
// First byte 0: the rest goes raw onto the wire as the dialler's bytes (frames, lengths,
// garbage). First byte 1: a correct dialler completes the Noise pattern and the rest is the
// payload of its third message, so the Hello checks and the name cleaning see fuzzed input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "input/noise.h"
#include "input/secure.h"
#include "unit/input/helpers/link_peers.h"

using namespace vendaro::input;

namespace {

const DeviceIdentity& responder_identity() {
  static const DeviceIdentity id = test::make_identity();
  return id;
}

LinkOptions fuzz_options() {
  LinkOptions o;
  o.handshake_timeout = std::chrono::milliseconds(200);
  o.link_timeout = std::chrono::milliseconds(200);
  return o;
}

void raw_bytes(std::span<const std::uint8_t> bytes) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  vendaro::net::TcpStream peer(sv[0]);
  // Small enough to sit in the socket buffer, so nothing here blocks.
  std::size_t n = std::min<std::size_t>(bytes.size(), 64 * 1024);
  (void)::send(sv[0], bytes.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(sv[0], SHUT_WR);
  auto link = secure_handshake(vendaro::net::TcpStream(sv[1]), responder_identity(), "fuzz", false,
                               fuzz_options());
  (void)link;
}

void fuzzed_payload(std::span<const std::uint8_t> payload) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  vendaro::net::TcpStream peer(sv[0]);
  peer.set_read_timeout(std::chrono::milliseconds(200));
  peer.set_write_timeout(std::chrono::milliseconds(200));
  std::thread dialler([&] { test::raw_initiator_with_payload(peer, payload); });
  auto link = secure_handshake(vendaro::net::TcpStream(sv[1]), responder_identity(), "fuzz", false,
                               fuzz_options());
  if (link) link->close();
  dialler.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    if (rest.size() + 64 + noise::TAG_LEN <= noise::MAX_MESSAGE_LEN) fuzzed_payload(rest);
  } else {
    raw_bytes(rest);
  }
  return 0;
}
