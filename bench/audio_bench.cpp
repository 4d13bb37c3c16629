// Speed of the audio core's per-packet paths, and proof that they allocate nothing: every heap
// allocation of this process goes through the counting malloc below, so a path that allocates
// shows a non-zero "allocs" counter and makes the program exit with status 1.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/dsp/channels.h"
#include "audio/dsp/codec.h"
#include "audio/dsp/resample.h"
#include "audio/playout/stream_playout.h"
#include "audio/wire/datagram.h"
#include "helpers/counting_malloc.h"

namespace vendaro::audio {
namespace {

using Ns = std::chrono::nanoseconds;
using TimePoint = StreamPlayout::TimePoint;

// Counts the allocations of a timed loop; any allocation fails the benchmark.
class AllocationScope : public vendaro::bench::AllocationScope {
 public:
  explicit AllocationScope(benchmark::State& state)
      : vendaro::bench::AllocationScope(state, "the per-packet path allocated") {}
};

SessionKey bench_key() {
  SessionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}

// `packets` consecutive 10 ms packets of a 1 kHz tone (plus a little of a second one).
std::vector<std::vector<float>> tone_packets(unsigned channels, std::size_t packets) {
  std::vector<std::vector<float>> out(packets, std::vector<float>(PACKET_FRAMES * channels));
  for (std::size_t p = 0; p < packets; ++p) {
    for (std::size_t i = 0; i < PACKET_FRAMES; ++i) {
      const double t = static_cast<double>(p * PACKET_FRAMES + i) / 48'000.0;
      const auto v = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 1000 * t) +
                                        0.1 * std::sin(2 * std::numbers::pi * 3100 * t));
      for (unsigned c = 0; c < channels; ++c) out[p][i * channels + c] = v;
    }
  }
  return out;
}

void BM_EncodeSeal(benchmark::State& state, unsigned channels) {
  AudioEncoder encoder(channels);
  const auto packets = tone_packets(channels, 100);
  const SessionKey key = bench_key();
  std::vector<std::uint8_t> datagram(MAX_SEALED_PACKET_BYTES);
  std::uint32_t seq = 0;
  std::size_t bytes = 0;
  {
    AllocationScope scope(state);
    for (auto _ : state) {
      auto enc = encoder.encode(packets[seq % packets.size()]);
      auto n = seal_audio_datagram(key, 7, seq++, enc.kind, enc.payload, datagram);
      bytes += *n;
      benchmark::DoNotOptimize(datagram.data());
    }
  }
  state.counters["datagram_bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_EncodeSeal, stereo_opus_128k, 2u);
BENCHMARK_CAPTURE(BM_EncodeSeal, mono_opus_64k, 1u);

void BM_OpenDecode(benchmark::State& state, unsigned channels) {
  AudioEncoder encoder(channels);
  const auto packets = tone_packets(channels, 100);
  const SessionKey key = bench_key();
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint32_t s = 0; s < packets.size(); ++s) {
    auto enc = encoder.encode(packets[s]);
    std::vector<std::uint8_t> d(MAX_SEALED_PACKET_BYTES);
    d.resize(*seal_audio_datagram(key, 7, s, enc.kind, enc.payload, d));
    datagrams.push_back(std::move(d));
  }
  AudioDecoder decoder;
  std::vector<std::uint8_t> rx(DATAGRAM_RECEIVE_BYTES);
  Frame frame{};
  std::size_t i = 0;
  AllocationScope scope(state);
  for (auto _ : state) {
    const auto& d = datagrams[i++ % datagrams.size()];
    std::copy(d.begin(), d.end(), rx.begin());
    auto view = std::span(rx).first(d.size());
    auto header = parse_datagram_header(view);
    auto payload = open_audio_datagram(key, view, view.subspan(DATAGRAM_HEADER_BYTES));
    if (!header || !payload) state.SkipWithError("open failed");
    decoder.decode(*payload, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK_CAPTURE(BM_OpenDecode, stereo_opus_128k, 2u);
BENCHMARK_CAPTURE(BM_OpenDecode, mono_opus_64k, 1u);

void BM_PcmFallback(benchmark::State& state) {
  auto encoder = AudioEncoder::without_opus(2);
  const auto packets = tone_packets(2, 10);
  const SessionKey key = bench_key();
  std::vector<std::uint8_t> datagram(MAX_SEALED_PACKET_BYTES);
  Frame frame{};
  std::uint32_t seq = 0;
  AllocationScope scope(state);
  for (auto _ : state) {
    auto enc = encoder.encode(packets[seq % packets.size()]);
    auto n = seal_audio_datagram(key, 7, seq++, enc.kind, enc.payload, datagram);
    auto view = std::span(datagram).first(*n);
    auto payload = open_audio_datagram(key, view, view.subspan(DATAGRAM_HEADER_BYTES));
    pcm_payload_to_frame(enc.kind, *payload, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_PcmFallback);

// One 10 ms capture block of a 44.1 kHz 5.1 device: downmix to stereo, resample to 48 kHz.
void BM_ResampleChannels_44k1_51_to_48k_stereo(benchmark::State& state) {
  std::vector<float> block(441 * 6);
  for (std::size_t i = 0; i < 441; ++i) {
    const auto v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000 * i / 44'100.0));
    for (std::size_t c = 0; c < 6; ++c) block[i * 6 + c] = v;
  }
  std::vector<float> converted;
  converted.reserve(4 * FRAME_SAMPLES);
  LinearResampler r;
  r.channels = 2;
  r.step = 44'100.0 / 48'000.0;
  r.previous_frame = {0.0f, 0.0f};
  r.output.reserve(4 * FRAME_SAMPLES);
  AllocationScope scope(state);
  for (auto _ : state) {
    converted.clear();
    convert_input_channels(block, 6, 2, converted);
    r.process(converted);
    benchmark::DoNotOptimize(r.output.data());
    r.output.clear();
  }
}
BENCHMARK(BM_ResampleChannels_44k1_51_to_48k_stereo);

// The mixer's side of an output device: 48 kHz stereo spread to a 44.1 kHz 5.1 device.
void BM_DeviceResampleSpread_48k_to_44k1_51(benchmark::State& state) {
  Frame mix{};
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<float>(i % 97) / 97.0f;
  LinearResampler r;
  r.channels = 2;
  r.step = 48'000.0 / 44'100.0;
  r.previous_frame = {0.0f, 0.0f};
  r.output.reserve(4 * FRAME_SAMPLES);
  std::vector<float> device(441 * 6);
  AllocationScope scope(state);
  for (auto _ : state) {
    r.process(mix);
    spread_stereo_to_device(r.output, device, 6);
    r.consume(std::min<std::size_t>(r.output.size(), 2 * 441));
    benchmark::DoNotOptimize(device.data());
  }
}
BENCHMARK(BM_DeviceResampleSpread_48k_to_44k1_51);

void BM_JitterPushPull(benchmark::State& state, bool opus) {
  std::vector<std::uint8_t> payload;
  PayloadKind kind = PayloadKind::PcmStereo;
  AudioEncoder encoder(2);
  const auto packets = tone_packets(2, 1);
  if (opus) {
    auto enc = encoder.encode(packets[0]);
    payload.assign(enc.payload.begin(), enc.payload.end());
    kind = PayloadKind::Opus;
  } else {
    pcm_bytes_from_samples(packets[0], payload);
  }
  StreamPlayout playout;
  const TimePoint t0 = TimePoint(std::chrono::seconds(10));
  std::uint32_t seq = 0;
  for (; seq < 3; ++seq) playout.push_packet(seq, kind, payload, t0 + Ns(seq * 10'000'000LL));
  AllocationScope scope(state);
  for (auto _ : state) {
    const TimePoint t = t0 + Ns(static_cast<long long>(seq) * 10'000'000LL);
    playout.push_packet(seq++, kind, payload, t);
    benchmark::DoNotOptimize(playout.pull_frame(t + Ns(3'000'000)).data());
  }
}
BENCHMARK_CAPTURE(BM_JitterPushPull, pcm, false);
BENCHMARK_CAPTURE(BM_JitterPushPull, opus, true);

// One 10 ms mix step of 16 inbound stereo Opus streams: each stream's datagram is opened and
// pushed, then every stream is pulled (decode, drift resampling) and mixed with its volume.
// The senders run about 1.5 % fast, so the drift correction keeps resampling at 1.01 and above.
void BM_MixStep16Streams(benchmark::State& state) {
  constexpr std::size_t STREAMS = 16;
  const SessionKey key = bench_key();
  AudioEncoder encoder(2);
  const auto packets = tone_packets(2, 50);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint32_t s = 0; s < packets.size(); ++s) {
    auto enc = encoder.encode(packets[s]);
    std::vector<std::uint8_t> d(MAX_SEALED_PACKET_BYTES);
    d.resize(*seal_audio_datagram(key, 7, s, enc.kind, enc.payload, d));
    datagrams.push_back(std::move(d));
  }
  std::vector<std::unique_ptr<StreamPlayout>> streams;
  for (std::size_t i = 0; i < STREAMS; ++i) streams.push_back(std::make_unique<StreamPlayout>());
  std::vector<std::uint8_t> rx(DATAGRAM_RECEIVE_BYTES);
  Frame mix{};
  const TimePoint t0 = TimePoint(std::chrono::seconds(10));
  std::uint64_t step = 0;
  std::uint32_t seq = 0;
  auto deliver = [&](TimePoint t) {
    const auto& d = datagrams[seq % datagrams.size()];
    for (auto& s : streams) {
      std::copy(d.begin(), d.end(), rx.begin());
      auto view = std::span(rx).first(d.size());
      auto header = parse_datagram_header(view);
      auto payload = open_audio_datagram(key, view, view.subspan(DATAGRAM_HEADER_BYTES));
      s->push_packet(seq, header->kind, *payload, t);
    }
    ++seq;
  };
  for (int i = 0; i < 4; ++i) deliver(t0);
  std::uint64_t resampled_steps = 0;
  {
    AllocationScope scope(state);
    for (auto _ : state) {
      const TimePoint t = t0 + Ns(static_cast<long long>(step) * 10'000'000LL);
      deliver(t);
      if (step % 67 == 0) deliver(t);
      mix.fill(0.0f);
      for (auto& s : streams) {
        if (!s->playing()) continue;
        const Frame& f = s->pull_frame(t);
        for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) mix[i] += f[i] * 0.8f;
      }
      for (float& x : mix) x = std::clamp(x, -1.0f, 1.0f);
      resampled_steps += streams[0]->drift_ratio() != 1.0;
      benchmark::DoNotOptimize(mix.data());
      ++step;
    }
  }
  state.counters["steps_off_1.0"] = benchmark::Counter(
      static_cast<double>(resampled_steps) / static_cast<double>(std::max<std::uint64_t>(step, 1)));
}
BENCHMARK(BM_MixStep16Streams)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vendaro::audio

int main(int argc, char** argv) {
  return vendaro::bench::run_benchmarks(argc, argv, "an audio per-packet path allocated memory");
}
