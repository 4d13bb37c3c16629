// The responder's side of the link handshake reads whatever a stranger on the LAN sends.
// First byte 0: the rest goes raw onto the wire as the dialler's bytes (frames, lengths,
// garbage). First byte 1: a correct dialler completes the Noise pattern and the rest is the
// payload of its third message, so the Hello checks and the name cleaning see fuzzed input.
//
// Only the responder is under test, so the dialler is kept cheap: one thread for the whole
// session, and its static key and first message made once and copied into every run. The
// responder still makes a fresh ephemeral key each run, so every session key differs.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "input/wire/noise.h"
#include "input/wire/secure.h"
#include "net/framing.h"
#include "unit/input/helpers/link_peers.h"

using namespace vendaro::input;
using vendaro::net::TcpStream;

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

// The dialler's state once its first message is written; each run starts from a copy.
struct DiallerStart {
  noise::HandshakeState after_first;
  std::vector<std::uint8_t> first;
};

DiallerStart make_dialler_start() {
  auto b = *noise_builder();
  (void)b.local_private_key(test::make_identity().private_key);
  auto hs = *b.build_initiator();
  std::vector<std::uint8_t> out(noise::MAX_MESSAGE_LEN);
  auto n = *hs.write_message({}, out);
  out.resize(n);
  return DiallerStart{std::move(hs), std::move(out)};
}

// One long-lived thread plays the dialler; runs hand it their end of the socket pair.
class Dialler {
 public:
  Dialler() : start_(make_dialler_start()), thread_([this] { loop(); }) {}
  ~Dialler() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Dialler(const Dialler&) = delete;
  Dialler& operator=(const Dialler&) = delete;

  void begin(TcpStream end, std::span<const std::uint8_t> payload) {
    {
      std::lock_guard lock(mutex_);
      job_.emplace(std::move(end));
      payload_ = payload;
    }
    wake_.notify_all();
  }

  // Waits until the thread has closed its end, so no run leaks into the next.
  void finish() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || job_; });
      if (stop_) return;
      lock.unlock();
      play(*job_, payload_);
      lock.lock();
      job_.reset();
      done_.notify_all();
    }
  }

  void play(TcpStream& s, std::span<const std::uint8_t> payload) {
    auto hs = start_.after_first;
    if (!vendaro::net::write_frame(s, start_.first)) return;
    auto m2 = vendaro::net::read_frame(s);
    if (!m2 || !hs.read_message(*m2, in_)) return;
    auto n3 = hs.write_message(payload, out_);
    if (n3) (void)vendaro::net::write_frame(s, std::span(out_.data(), *n3));
  }

  const DiallerStart start_;
  std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(noise::MAX_MESSAGE_LEN);
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(noise::MAX_MESSAGE_LEN);
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::optional<TcpStream> job_;
  std::span<const std::uint8_t> payload_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything above exists
};

void raw_bytes(std::span<const std::uint8_t> bytes) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  TcpStream peer(sv[0]);
  // Small enough to sit in the socket buffer, so nothing here blocks.
  std::size_t n = std::min<std::size_t>(bytes.size(), 64 * 1024);
  (void)::send(sv[0], bytes.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(sv[0], SHUT_WR);
  auto link =
      secure_handshake(TcpStream(sv[1]), responder_identity(), "fuzz", false, fuzz_options());
  (void)link;
}

void fuzzed_payload(std::span<const std::uint8_t> payload) {
  static Dialler dialler;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  TcpStream peer(sv[0]);
  peer.set_read_timeout(std::chrono::milliseconds(200));
  peer.set_write_timeout(std::chrono::milliseconds(200));
  dialler.begin(std::move(peer), payload);
  auto link =
      secure_handshake(TcpStream(sv[1]), responder_identity(), "fuzz", false, fuzz_options());
  if (link) link->close();
  dialler.finish();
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
