// Speed of the receiver's real-time work: one 10 ms mix step over 1, 4 and 16 Opus streams (the
// playback callback's share: list refresh, one pull and decode per stream, mixing, clamping), and
// the same with the demultiplexer's share (opening and queueing one datagram per stream). Every
// heap allocation of the timed loops is counted: a step that allocates fails the run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "audio/dsp/codec.h"
#include "audio/endpoints/receiver_hub.h"
#include "audio/playout/mixer.h"
#include "audio/wire/datagram.h"
#include "core/clock.h"
#include "helpers/counting_malloc.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;

// Counts the allocations of a timed loop; any allocation fails the benchmark.
class AllocationScope : public vendaro::bench::AllocationScope {
 public:
  explicit AllocationScope(benchmark::State& state)
      : vendaro::bench::AllocationScope(state, "the real-time path allocated") {}
};

constexpr std::size_t RING = 200;
constexpr std::size_t BATCH = 256;

// N streams of stereo Opus (a tone each) routed to one device. The Opus payloads are made ahead
// of time; datagrams are sealed in batches outside the timed part, into buffers made once.
struct MixSetup {
  explicit MixSetup(std::size_t streams) : hub(std::make_shared<HubShared>(clock)) {
    (**hub->routes.lock())["rx-bench"] = OutputRoute{"default", 0.5f};
    for (std::size_t s = 0; s < streams; ++s) {
      Stream st;
      st.id = static_cast<std::uint32_t>(s + 1);
      st.key.fill(static_cast<std::uint8_t>(s + 1));
      InboundStreamEntry e;
      e.destination_id = "rx-bench";
      e.peer_ip = "10.77.0.1";
      e.playout = std::make_shared<core::Guarded<StreamPlayout>>();
      e.stop_flag = std::make_shared<std::atomic<bool>>(false);
      e.session_key = st.key;
      (*hub->streams.lock())->emplace(st.id, e);

      AudioEncoder encoder(2);
      std::vector<float> block(FRAME_SAMPLES);
      for (std::uint32_t p = 0; p < RING; ++p) {
        for (std::size_t i = 0; i < PACKET_FRAMES; ++i) {
          const double t = static_cast<double>(p * PACKET_FRAMES + i) / 48'000.0;
          const auto v = static_cast<float>(
              0.3 * std::sin(2 * std::numbers::pi * (300.0 + 97.0 * static_cast<double>(s)) * t));
          block[2 * i] = v;
          block[2 * i + 1] = v;
        }
        auto enc = encoder.encode(block);
        st.kind = enc.kind;
        st.payloads.emplace_back(enc.payload.begin(), enc.payload.end());
      }
      st.sealed.assign(BATCH, std::vector<std::uint8_t>(MAX_SEALED_PACKET_BYTES));
      st.lengths.assign(BATCH, 0);
      streams_.push_back(std::move(st));
    }
    seal_batch();
    rx.resize(DATAGRAM_RECEIVE_BYTES);
    render = std::make_unique<MixerRenderState>("default", hub);
    render->device_lost = std::make_shared<std::atomic<bool>>(false);
    render->device_channels = 2;
    out.resize(FRAME_SAMPLES);
    // Fill every jitter buffer to its target and play a few steps before measuring.
    for (int i = 0; i < 4; ++i) push_all();
    for (int i = 0; i < 2; ++i) step();
  }

  bool batch_used() const { return seq - batch_start >= BATCH; }
  // The next BATCH datagrams of every stream, numbered on from the last.
  void seal_batch() {
    batch_start = seq;
    for (auto& st : streams_) {
      for (std::size_t i = 0; i < BATCH; ++i) {
        const auto n = seq + static_cast<std::uint32_t>(i);
        st.lengths[i] =
            *seal_audio_datagram(st.key, st.id, n, st.kind, st.payloads[n % RING], st.sealed[i]);
      }
    }
  }
  // The demultiplexer's share: one datagram per stream.
  void push_all() {
    for (const auto& st : streams_) {
      const auto i = seq - batch_start;
      std::copy_n(st.sealed[i].begin(), st.lengths[i], rx.begin());
      demux_datagram(*hub, std::span<std::uint8_t>(rx.data(), st.lengths[i]), from);
    }
    ++seq;
  }
  // The playback callback's share: one 10 ms buffer of a 48 kHz stereo device.
  void step() {
    clock.advance(10ms);
    render_output(out, *render);
  }

  struct Stream {
    std::uint32_t id = 0;
    SessionKey key{};
    PayloadKind kind = PayloadKind::Opus;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::vector<std::uint8_t>> sealed;
    std::vector<std::size_t> lengths;
  };

  core::ManualClock clock;
  std::shared_ptr<HubShared> hub;
  std::vector<Stream> streams_;
  std::vector<std::uint8_t> rx;
  std::unique_ptr<MixerRenderState> render;
  std::vector<float> out;
  net::SocketAddress from = *net::SocketAddress::parse("10.77.0.1:40000");
  std::uint32_t seq = 0;
  std::uint32_t batch_start = 0;
};

bool all_mixed(const MixSetup& setup, benchmark::State& state) {
  return setup.render->mix_steps >= static_cast<std::uint64_t>(state.iterations());
}

void BM_MixStep(benchmark::State& state) {
  MixSetup setup(static_cast<std::size_t>(state.range(0)));
  {
    AllocationScope scope(state);
    for (auto _ : state) {
      state.PauseTiming();
      if (setup.batch_used()) setup.seal_batch();
      setup.push_all();
      state.ResumeTiming();
      setup.step();
      benchmark::DoNotOptimize(setup.out.data());
    }
  }
  if (!all_mixed(setup, state)) state.SkipWithError("a step mixed nothing");
}
BENCHMARK(BM_MixStep)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_DemuxAndMixStep(benchmark::State& state) {
  MixSetup setup(static_cast<std::size_t>(state.range(0)));
  {
    AllocationScope scope(state);
    for (auto _ : state) {
      if (setup.batch_used()) {
        state.PauseTiming();
        setup.seal_batch();
        state.ResumeTiming();
      }
      setup.push_all();
      setup.step();
      benchmark::DoNotOptimize(setup.out.data());
    }
  }
  if (!all_mixed(setup, state)) state.SkipWithError("a step mixed nothing");
}
BENCHMARK(BM_DemuxAndMixStep)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vendaro::audio

int main(int argc, char** argv) {
  return vendaro::bench::run_benchmarks(argc, argv, "a mix step allocated memory");
}
