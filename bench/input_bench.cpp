#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "input/noise.h"
#include "input/protocol.h"
#include "input/secure.h"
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
        auto link = secure_handshake(std::move((*conn)->stream), id_, "bench", false, options_);
        if (link) {
          std::lock_guard l(mutex_);
          last_ = std::make_unique<SecureLink>(std::move(*link));
        }
      }
    });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  const LinkOptions& options() const { return options_; }
  std::unique_ptr<SecureLink> take() {
    for (;;) {
      {
        std::lock_guard l(mutex_);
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
