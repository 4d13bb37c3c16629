// Time of the sender's capture callback (convert, gain, resample, cut, Opus, seal, send) per
// 10 ms of audio: synthetic blocks on this thread, and the real callbacks of a loopback capture
// on a private PulseAudio server with a null sink (started here unless PULSE_SERVER is set).
// Every heap allocation goes through the shared counting malloc: a callback that allocates
// after its first blocks makes the benchmark fail.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend/backend.h"
#include "audio/backend/devices.h"
#include "audio/endpoints/sender_capture.h"
#include "helpers/counting_malloc.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SessionKey bench_key() {
  SessionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}

// A UDP socket on loopback that takes the datagrams and throws them away.
class DiscardSocket {
 public:
  DiscardSocket() : socket_(vendaro::testing::loopback_udp()) {
    port_ = socket_.local_address()->port();
    (void)socket_.set_read_timeout(std::chrono::milliseconds(20));
    drain_ = std::thread([this] {
      std::array<std::uint8_t, 8192> buf;
      while (!stop_) (void)socket_.receive(buf);
    });
  }
  ~DiscardSocket() {
    stop_ = true;
    drain_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  vendaro::net::UdpSocket socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread drain_;
};

CaptureShares fresh_shares() {
  return {std::make_shared<std::atomic<std::uint64_t>>(0),
          std::make_shared<std::atomic<float>>(0.8f), std::make_shared<std::atomic<bool>>(true)};
}

std::unique_ptr<UdpDatagramSink> udp_to(const DiscardSocket& sink) {
  return std::move(*UdpDatagramSink::open(*net::SocketAddress::parse(sink.address())));
}

std::vector<float> tone(std::size_t frames, unsigned channels, double rate, std::size_t start = 0) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    auto v =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * double(start + i) / rate));
    for (unsigned c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[at];
}

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// 10 ms of device blocks through the capture state, as the callback runs them.
void BM_ProcessInput(benchmark::State& state, std::uint32_t rate, unsigned device_channels,
                     unsigned send_channels, std::size_t blocks_per_10ms = 1) {
  DiscardSocket sink;
  const std::size_t frames = rate / 100 / blocks_per_10ms;
  CaptureState capture(sink.address(), udp_to(sink), AudioEncoder(send_channels), bench_key(), 7,
                       rate, device_channels, fresh_shares());
  std::vector<std::vector<float>> blocks;
  for (std::size_t b = 0; b < 100; ++b)
    blocks.push_back(tone(frames, device_channels, rate, b * frames));
  for (std::size_t b = 0; b < 10; ++b) capture.process_input(blocks[b]);  // settle the buffers

  std::size_t i = 0;
  bench::g_allocations = 0;
  bench::t_counting = true;
  for (auto _ : state) {
    for (std::size_t b = 0; b < blocks_per_10ms; ++b)
      capture.process_input(blocks[i++ % blocks.size()]);
  }
  bench::t_counting = false;
  const auto allocs = bench::g_allocations.load();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  if (allocs != 0) {
    bench::g_allocation_seen = true;
    state.SkipWithError("the capture callback allocated");
  }
}
BENCHMARK_CAPTURE(BM_ProcessInput, stereo_48k_opus_stereo, 48000u, 2u, 2u)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessInput, stereo_44k1_opus_stereo, 44100u, 2u, 2u)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessInput, surround_48k_opus_stereo, 48000u, 6u, 2u)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessInput, stereo_48k_in_2ms5_blocks, 48000u, 2u, 2u, 4u)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessInput, mono_48k_opus_mono, 48000u, 1u, 1u)
    ->Unit(benchmark::kMicrosecond);

// The Opus encoder alone, at the settings the sender uses, over a second of the same tone:
// the floor under the callback's time. Some frames cost far more than the median one.
void BM_OpusEncodeOnly(benchmark::State& state) {
  AudioEncoder encoder(2);
  std::vector<std::vector<float>> packets;
  for (std::size_t p = 0; p < 100; ++p) packets.push_back(tone(480, 2, 48000, p * 480));
  std::vector<double> cpu_us;
  cpu_us.reserve(1'000'000);
  std::size_t i = 0;
  for (auto _ : state) {
    const double c0 = thread_cpu_us();
    benchmark::DoNotOptimize(encoder.encode(packets[i++ % packets.size()]));
    if (cpu_us.size() < cpu_us.capacity()) cpu_us.push_back(thread_cpu_us() - c0);
  }
  state.counters["cpu_p50_us"] = percentile(cpu_us, 0.50);
  state.counters["cpu_p99_us"] = percentile(cpu_us, 0.99);
}
BENCHMARK(BM_OpusEncodeOnly)->Unit(benchmark::kMicrosecond);

// The same blocks paced as a device delivers them (one 2.5 ms block, then a pause), so that the
// callback starts with the caches other threads left behind; manual time is the callback's.
void BM_ProcessInputPaced(benchmark::State& state) {
  DiscardSocket sink;
  constexpr std::size_t frames = 120;
  CaptureState capture(sink.address(), udp_to(sink), AudioEncoder(2), bench_key(), 7, 48000, 2,
                       fresh_shares());
  std::vector<std::vector<float>> blocks;
  for (std::size_t b = 0; b < 400; ++b) blocks.push_back(tone(frames, 2, 48000, b * frames));
  std::size_t i = 0;
  for (auto _ : state) {
    double spent = 0;
    for (int b = 0; b < 4; ++b) {
      std::this_thread::sleep_for(2500us);
      const auto t0 = Clock::now();
      capture.process_input(blocks[i++ % blocks.size()]);
      spent += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.SetIterationTime(spent);
  }
}
BENCHMARK(BM_ProcessInputPaced)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

// A private PulseAudio server with one float32 48 kHz null sink, child of this process.
class PrivatePulse {
 public:
  static std::optional<PrivatePulse*> start(std::string* why) {
    static PrivatePulse server;
    if (server.ready_) return &server;
    if (std::getenv("PULSE_SERVER") != nullptr) {
      server.ready_ = true;
      return &server;
    }
    server.dir_ = std::make_unique<vendaro::testing::TempDir>("vendaro-bench-pulse");
    if (server.dir_->path().empty()) {
      *why = "no temporary directory";
      return std::nullopt;
    }
    const std::string dir = server.dir_->path().string();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
               "--disallow-exit=false", "--log-target=stderr", "--log-level=0",
               "--load=module-native-protocol-unix",
               "--load=module-null-sink sink_name=a format=float32le rate=48000 "
               "sink_properties=device.description=SinkA",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    server.pid_ = pid;
    const std::string socket = dir + "/pulse/native";
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        server.pid_ = -1;
        *why = "pulseaudio could not start (is it installed?)";
        return std::nullopt;
      }
      if (std::filesystem::exists(socket) && backend::default_host().default_output_device()) {
        server.ready_ = true;
        return &server;
      }
      std::this_thread::sleep_for(50ms);
    }
    *why = "pulseaudio did not answer in time";
    return std::nullopt;
  }

  ~PrivatePulse() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  PrivatePulse() = default;
  bool ready_ = false;
  pid_t pid_ = -1;
  std::unique_ptr<vendaro::testing::TempDir> dir_;  // removed after the server ended
};

// The real capture callback on the sound server's thread: a tone plays into the null sink and
// the sender captures its loopback, as a "wasapi_loopback:SinkA" sender does. Each callback is
// timed and scaled to 10 ms of audio.
void BM_PulseCaptureCallback(benchmark::State& state) {
  std::string why;
  if (!PrivatePulse::start(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto resolved = resolve_input_device("wasapi_loopback:SinkA");
  auto sink = resolve_output_device("output:SinkA");
  if (!resolved || !sink) {
    state.SkipWithError("no SinkA on the server");
    return;
  }
  auto config = resolved->device->default_output_config();
  if (!config) {
    state.SkipWithError(config.error().c_str());
    return;
  }

  // What plays into the sink.
  double phase = 0;
  auto player = (*sink)->build_output_stream(
      *config,
      [&phase, ch = config->channels, rate = config->sample_rate](std::span<float> out) {
        for (std::size_t i = 0; i + ch <= out.size(); i += ch) {
          auto v = static_cast<float>(0.5 * std::sin(phase));
          phase += 2 * std::numbers::pi * 1000 / rate;
          if (phase > 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
          for (std::size_t c = 0; c < ch; ++c) out[i + c] = v;
        }
      },
      [](const backend::StreamError&) {});
  if (!player || !(*player)->play()) {
    state.SkipWithError("cannot play into SinkA");
    return;
  }

  DiscardSocket discard;
  const CaptureShares shares = fresh_shares();
  const unsigned send_channels = std::min<unsigned>(config->channels, 2);
  auto capture = std::make_shared<core::Guarded<CaptureState>>(
      discard.address(), udp_to(discard), AudioEncoder(send_channels), bench_key(), 7,
      config->sample_rate, config->channels, shares);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto link_alive = std::make_shared<std::atomic<bool>>(true);
  auto inner = capture_data_callback(capture, running, link_alive);

  // Callback time summed over each 10 ms of captured audio: blocks need not be 10 ms long, and
  // the packet's encoding lands in whichever block completes it. Wall time includes preemption
  // by other processes; thread CPU time does not.
  std::mutex m;
  std::vector<double> wall_us, cpu_us;
  wall_us.reserve(100'000);
  cpu_us.reserve(100'000);
  std::vector<double> encoding_cpu_us, buffering_cpu_us;
  encoding_cpu_us.reserve(100'000);
  buffering_cpu_us.reserve(100'000);
  std::uint64_t packets_seen = 0;
  double window_wall = 0, window_cpu = 0;
  std::size_t window_frames = 0;
  std::atomic<std::size_t> callbacks{0};
  std::atomic<std::uint64_t> allocations_after_warmup{0};
  const std::size_t channels = config->channels;
  const std::size_t frames_per_10ms = config->sample_rate / 100;
  const std::size_t warmup = 20;
  auto timed = [&](std::span<const float> samples) {
    const std::size_t n = callbacks++;
    const bool measured = n >= warmup;
    const auto before = bench::g_allocations.load();
    bench::t_counting = true;
    const double c0 = thread_cpu_us();
    const auto t0 = Clock::now();
    inner(samples);
    const auto t1 = Clock::now();
    const double c1 = thread_cpu_us();
    bench::t_counting = false;
    if (!measured) return;
    allocations_after_warmup += bench::g_allocations.load() - before;
    std::lock_guard l(m);
    // Callbacks that completed a packet carry the encoding; the others only buffer.
    const std::uint64_t sent = shares.packets->load();
    auto& split = sent != packets_seen ? encoding_cpu_us : buffering_cpu_us;
    if (split.size() < split.capacity()) split.push_back(c1 - c0);
    packets_seen = sent;
    window_wall += std::chrono::duration<double, std::micro>(t1 - t0).count();
    window_cpu += c1 - c0;
    window_frames += samples.size() / channels;
    if (window_frames < frames_per_10ms) return;
    const double scale = static_cast<double>(frames_per_10ms) / static_cast<double>(window_frames);
    if (wall_us.size() < wall_us.capacity()) {
      wall_us.push_back(window_wall * scale);
      cpu_us.push_back(window_cpu * scale);
    }
    window_wall = window_cpu = 0;
    window_frames = 0;
  };
  auto stream =
      resolved->device->build_input_stream(*config, timed, [](const backend::StreamError&) {});
  if (!stream || !(*stream)->play()) {
    state.SkipWithError("cannot capture the loopback of SinkA");
    return;
  }

  const auto seconds = std::chrono::seconds(state.range(0));
  for (auto _ : state) std::this_thread::sleep_for(seconds);
  stream->reset();
  player->reset();

  std::lock_guard l(m);
  state.counters["callbacks"] = static_cast<double>(callbacks.load());
  state.counters["windows"] = static_cast<double>(wall_us.size());
  state.counters["p50_us"] = percentile(wall_us, 0.50);
  state.counters["p99_us"] = percentile(wall_us, 0.99);
  state.counters["cpu_p50_us"] = percentile(cpu_us, 0.50);
  state.counters["cpu_p99_us"] = percentile(cpu_us, 0.99);
  state.counters["allocs"] = static_cast<double>(allocations_after_warmup.load());
  std::printf(
      "sender capture callback per 10 ms of audio over %zu windows (%zu callbacks; %u Hz, %zu ch "
      "in, %u ch sent): wall p50 %.1f us, p99 %.1f us, max %.1f us; thread CPU p50 %.1f us, p99 "
      "%.1f us; goal p99 < 300 us\n",
      wall_us.size(), callbacks.load(), config->sample_rate, channels, send_channels,
      percentile(wall_us, 0.50), percentile(wall_us, 0.99), percentile(wall_us, 1.0),
      percentile(cpu_us, 0.50), percentile(cpu_us, 0.99));
  std::printf(
      "  thread CPU of callbacks that encoded a packet: p50 %.1f us, p99 %.1f us; of the others: "
      "p50 %.1f us, p99 %.1f us\n",
      percentile(encoding_cpu_us, 0.50), percentile(encoding_cpu_us, 0.99),
      percentile(buffering_cpu_us, 0.50), percentile(buffering_cpu_us, 0.99));
  if (allocations_after_warmup != 0) {
    bench::g_allocation_seen = true;
    state.SkipWithError("the capture callback allocated");
  }
}
BENCHMARK(BM_PulseCaptureCallback)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vendaro::audio

int main(int argc, char** argv) {
  return vendaro::bench::run_benchmarks(argc, argv, "the capture callback allocated");
}
