#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "input/wire/noise.h"
#include "input/wire/protocol.h"
#include "input/wire/secure.h"
#include "support/loopback.h"

namespace {

using namespace vendaro::input;
using M = InputMessage;

DeviceIdentity make_identity() {
  auto kp = *noise::generate_keypair();
  return DeviceIdentity{kp.private_key, kp.public_key};
}

// Accepts and handshakes one connection after another until stopped.
class Responder {
 public:
  Responder() : listener_(vendaro::testing::LoopbackListener()), id_(make_identity()) {
    options_.port = listener_.port();
    thread_ = std::thread([this] {
      while (!stop_) {
        auto conn = listener_.socket().accept(std::chrono::milliseconds(50));
        if (!conn || !*conn) continue;
        const int fd = (*conn)->stream.fd();
        auto link = secure_handshake(std::move((*conn)->stream), id_, "bench", false, options_);
        if (link) {
          std::lock_guard l(mutex_);
          last_ = std::make_unique<SecureLink>(std::move(*link));
          last_fd_ = fd;
        }
      }
    });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  const LinkOptions& options() const { return options_; }
  // The newest link, and its socket in `fd` when asked.
  std::unique_ptr<SecureLink> take(int* fd = nullptr) {
    for (;;) {
      {
        std::lock_guard l(mutex_);
        if (fd != nullptr) *fd = last_fd_;
        if (last_) return std::move(last_);
      }
      std::this_thread::yield();
    }
  }

 private:
  vendaro::testing::LoopbackListener listener_;
  DeviceIdentity id_;
  LinkOptions options_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::unique_ptr<SecureLink> last_;
  int last_fd_ = -1;
  std::thread thread_;
};

void BM_Handshake(benchmark::State& state) {
  Responder responder;
  auto me = make_identity();
  for (auto _ : state) {
    auto link = connect_secure_link("127.0.0.1", me, "bench", responder.options());
    if (!link) {
      state.SkipWithError(link.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(link->code);
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One way: a sender thread pushes small messages while this thread receives them.
void BM_LinkThroughputSmallMessages(benchmark::State& state) {
  Responder responder;
  auto link = connect_secure_link("127.0.0.1", make_identity(), "bench", responder.options());
  if (!link) {
    state.SkipWithError(link.error().c_str());
    return;
  }
  auto peer = responder.take();
  const int batch = static_cast<int>(state.range(0));
  const M motion = M::PointerMotion{1.5f, -2.0f};
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < batch; ++i) {
        if (!link->send(motion)) return;
      }
    });
    for (int i = 0; i < batch; ++i) {
      auto m = peer->receive();
      if (!m) {
        state.SkipWithError(m.error().c_str());
        break;
      }
    }
    sender.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_LinkThroughputSmallMessages)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

using BenchClock = std::chrono::steady_clock;

void spin_for(std::chrono::microseconds d) {
  const auto until = BenchClock::now() + d;
  while (BenchClock::now() < until) {
  }
}

double percentile_ms(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1)))];
}

// Keys typed every millisecond while a 5 MiB image crosses in 32 KiB chunks. One writer thread
// does what the link worker does: a waiting key goes first, otherwise the next chunk; so a key
// waits at most for the chunk being written, then for whatever the sockets hold before it. The
// receiver spends 30 us more on each chunk than decrypting it (the copy into the image and the rest
// of a busy receiving side), so it is the slower end. Arg 0: the link's own socket limits; arg 1:
// the receive buffer the kernel grows on its own (4 MiB here) and no limit on unsent bytes.
// chunks_ahead counts the chunks that reached the receiver between a key's typing and its arrival.
void BM_KeyBehindClipboardImage(benchmark::State& state) {
  Responder responder;
  int out_fd = -1;
  LinkOptions o = responder.options();
  o.on_connected = [&](int fd) { out_fd = fd; };
  auto link = connect_secure_link("127.0.0.1", make_identity(), "bench", o);
  if (!link) {
    state.SkipWithError(link.error().c_str());
    return;
  }
  int in_fd = -1;
  auto peer = responder.take(&in_fd);
  if (state.range(0) == 1) {
    int big = 4 << 20, unlimited = 0x7fffffff;
    ::setsockopt(in_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(out_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unlimited, sizeof unlimited);
  }
  constexpr std::uint32_t IMAGE = 5 << 20;
  constexpr std::uint32_t CHUNK = 32768;
  std::vector<double> delays, image_ms, ahead;
  std::vector<BenchClock::time_point> chunk_at;
  std::vector<BenchClock::time_point> sent(65536);
  std::vector<std::uint8_t> image;
  image.reserve(IMAGE);
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<std::uint16_t> typed{0};
    std::uint16_t keys = 0;  // written so far
    std::thread writer([&] {
      std::uint32_t off = 0;
      while (!done || keys < typed) {
        if (keys < typed) {
          if (!link->send(M::Key{keys, true})) break;
          ++keys;
        } else if (off < IMAGE) {
          if (!link->send(M::ClipboardChunk{1, 1, IMAGE, std::vector<std::uint8_t>(CHUNK, 7)}))
            break;
          off += CHUNK;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    });
    std::thread typist([&] {
      while (!done) {
        sent[typed] = BenchClock::now();
        ++typed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    image.clear();
    chunk_at.clear();
    std::uint16_t arrived = 0;
    const auto start = BenchClock::now();
    while (image.size() < IMAGE) {
      auto m = peer->receive();
      if (!m) {
        state.SkipWithError(m.error().c_str());
        break;
      }
      if (auto* k = m->get_if<M::Key>()) {
        delays.push_back(
            std::chrono::duration<double, std::milli>(BenchClock::now() - sent[k->code]).count());
        ahead.push_back(static_cast<double>(
            chunk_at.end() - std::lower_bound(chunk_at.begin(), chunk_at.end(), sent[k->code])));
        ++arrived;
      } else if (auto* c = m->get_if<M::ClipboardChunk>()) {
        chunk_at.push_back(BenchClock::now());
        image.insert(image.end(), c->data.begin(), c->data.end());
        spin_for(std::chrono::microseconds(30));
      }
    }
    image_ms.push_back(
        std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
    done = true;
    typist.join();
    writer.join();
    // Keys still on their way belong to this round.
    while (arrived < keys) {
      auto m = peer->receive();
      if (!m) break;
      if (auto* k = m->get_if<M::Key>()) {
        delays.push_back(
            std::chrono::duration<double, std::milli>(BenchClock::now() - sent[k->code]).count());
        ++arrived;
      }
    }
  }
  state.counters["keys"] = static_cast<double>(delays.size());
  state.counters["key_median_ms"] = percentile_ms(delays, 0.5);
  state.counters["key_p95_ms"] = percentile_ms(delays, 0.95);
  state.counters["key_max_ms"] = percentile_ms(delays, 1.0);
  state.counters["image_median_ms"] = percentile_ms(image_ms, 0.5);
  state.counters["chunks_ahead_med"] = percentile_ms(ahead, 0.5);
  state.counters["chunks_ahead_p95"] = percentile_ms(ahead, 0.95);
  state.counters["chunks_ahead_max"] = percentile_ms(ahead, 1.0);
}
BENCHMARK(BM_KeyBehindClipboardImage)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EncodeDecodeMotion(benchmark::State& state) {
  const M motion = M::PointerMotion{1.5f, -2.0f};
  std::vector<std::uint8_t> buf;
  for (auto _ : state) {
    buf.clear();
    motion.encode_into(buf);
    auto back = M::decode(buf);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecodeMotion);

void BM_TransportSealOpen(benchmark::State& state) {
  noise::CipherState a, b;
  noise::Key k{};
  a.initialize_key(k);
  b.initialize_key(k);
  noise::TransportState tx(a, b), rx(b, a);
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 7);
  std::vector<std::uint8_t> sealed(plain.size() + noise::TAG_LEN), back(plain.size());
  for (auto _ : state) {
    auto n = tx.write_message(plain, sealed);
    auto m = rx.read_message(std::span(sealed.data(), *n), back);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TransportSealOpen)->Arg(9)->Arg(32780);

}  // namespace

BENCHMARK_MAIN();
