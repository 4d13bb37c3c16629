// The measuring client of bench/e2e_latency.sh: one PulseAudio client that plays clicks into a
// sink and records two monitor sources (the sink it clicks into, the "mouth", and the sink the
// receiver plays into, the "ear") on one clock. Each recording's sample times come from its own
// latency reports, so the two share the monotonic clock; null sinks run on the system clock, so
// they do not drift apart. Prints one line per click and a summary.
//
//   e2e_latency_probe <seconds> <click sink> <mouth source> <ear source>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double RATE = 48000;
constexpr double CLICK_PERIOD_S = 0.3;
constexpr double CLICK_LENGTH_S = 0.005;
constexpr double CLICK_HZ = 2000;
constexpr float THRESHOLD = 0.12f;
// An onset needs this much quiet before it.
constexpr double QUIET_BEFORE_S = 0.1;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Recording {
  const char* name = "";
  pa_stream* stream = nullptr;
  std::vector<float> left;
  // Estimates of the monotonic time of sample 0, one per read.
  std::vector<double> origins;

  double origin() const {
    if (origins.empty()) return 0;
    std::vector<double> o(origins);
    std::nth_element(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(o.size() / 2), o.end());
    return o[o.size() / 2];
  }
  // Sample indices where a click begins.
  std::vector<std::size_t> onsets() const {
    std::vector<std::size_t> out;
    const auto quiet = static_cast<std::size_t>(QUIET_BEFORE_S * RATE);
    std::size_t last_loud = 0;
    bool seen = false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (std::fabs(left[i]) < THRESHOLD) continue;
      if (!seen || i - last_loud > quiet) out.push_back(i);
      seen = true;
      last_loud = i;
    }
    return out;
  }
};

struct Clicker {
  std::uint64_t frame = 0;
  void fill(float* out, std::size_t frames) {
    const auto period = static_cast<std::uint64_t>(CLICK_PERIOD_S * RATE);
    const auto length = static_cast<std::uint64_t>(CLICK_LENGTH_S * RATE);
    for (std::size_t i = 0; i < frames; ++i, ++frame) {
      const auto at = frame % period;
      float v = 0;
      if (frame >= period && at < length) {
        const double t = static_cast<double>(at) / RATE;
        const double envelope =
            0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(at) / static_cast<double>(length));
        v = static_cast<float>(0.7 * envelope * std::sin(2 * M_PI * CLICK_HZ * t));
      }
      out[2 * i] = v;
      out[2 * i + 1] = v;
    }
  }
};

pa_threaded_mainloop* loop = nullptr;

void on_context_state(pa_context*, void*) {
  pa_threaded_mainloop_signal(loop, 0);
}

void on_stream_state(pa_stream*, void*) {
  pa_threaded_mainloop_signal(loop, 0);
}

void on_read(pa_stream* s, std::size_t, void* userdata) {
  auto* r = static_cast<Recording*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    const std::size_t frames = bytes / (2 * sizeof(float));
    if (data != nullptr) {
      const auto* f = static_cast<const float*>(data);
      for (std::size_t i = 0; i < frames; ++i) r->left.push_back(f[2 * i]);
    } else {
      r->left.insert(r->left.end(), frames, 0.0f);
    }
    pa_stream_drop(s);
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &latency, &negative) == 0) {
      const double age = (negative ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6;
      r->origins.push_back(now_s() - age - static_cast<double>(r->left.size()) / RATE);
    }
  }
}

void on_write(pa_stream* s, std::size_t bytes, void* userdata) {
  auto* c = static_cast<Clicker*>(userdata);
  void* data = nullptr;
  if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) return;
  const std::size_t frames = bytes / (2 * sizeof(float));
  c->fill(static_cast<float*>(data), frames);
  pa_stream_write(s, data, frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

bool wait_ready(pa_stream* s) {
  for (;;) {
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) return true;
    if (!PA_STREAM_IS_GOOD(st)) return false;
    pa_threaded_mainloop_wait(loop);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <seconds> <click sink> <mouth source> <ear source>\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  loop = pa_threaded_mainloop_new();
  pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "vendaro-e2e-probe");
  pa_context_set_state_callback(ctx, on_context_state, nullptr);
  pa_threaded_mainloop_lock(loop);
  pa_threaded_mainloop_start(loop);
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::fprintf(stderr, "cannot connect: %s\n", pa_strerror(pa_context_errno(ctx)));
    return 1;
  }
  for (;;) {
    auto st = pa_context_get_state(ctx);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) {
      std::fprintf(stderr, "cannot connect: %s\n", pa_strerror(pa_context_errno(ctx)));
      return 1;
    }
    pa_threaded_mainloop_wait(loop);
  }

  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
  Recording mouth, ear;
  mouth.name = "mouth";
  ear.name = "ear";
  for (auto [r, source] : {std::pair{&mouth, argv[3]}, std::pair{&ear, argv[4]}}) {
    r->stream = pa_stream_new(ctx, r->name, &spec, nullptr);
    pa_stream_set_state_callback(r->stream, on_stream_state, nullptr);
    pa_stream_set_read_callback(r->stream, on_read, r);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(5'000, &spec));
    if (pa_stream_connect_record(r->stream, source, &attr, flags) < 0 || !wait_ready(r->stream)) {
      std::fprintf(stderr, "cannot record %s\n", source);
      return 1;
    }
  }
  Clicker clicker;
  pa_stream* play = pa_stream_new(ctx, "clicks", &spec, nullptr);
  pa_stream_set_state_callback(play, on_stream_state, nullptr);
  pa_stream_set_write_callback(play, on_write, &clicker);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  if (pa_stream_connect_playback(play, argv[2], &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) <
          0 ||
      !wait_ready(play)) {
    std::fprintf(stderr, "cannot play into %s\n", argv[2]);
    return 1;
  }
  pa_threaded_mainloop_unlock(loop);

  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

  pa_threaded_mainloop_lock(loop);
  for (pa_stream* s : {play, mouth.stream, ear.stream}) pa_stream_disconnect(s);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);

  const double mouth_origin = mouth.origin();
  const double ear_origin = ear.origin();
  const auto mouth_on = mouth.onsets();
  const auto ear_on = ear.onsets();
  std::vector<double> latencies;
  std::size_t missing = 0;
  std::size_t e = 0;
  for (std::size_t i = 0; i < mouth_on.size(); ++i) {
    const double t_mouth = mouth_origin + static_cast<double>(mouth_on[i]) / RATE;
    const double next = i + 1 < mouth_on.size()
                            ? mouth_origin + static_cast<double>(mouth_on[i + 1]) / RATE
                            : 1e300;
    // The two clocks agree to a fraction of a millisecond; an ear onset a hair before its mouth
    // onset (the calibration run) is the same click.
    const double slack = 0.005;
    while (e < ear_on.size() &&
           ear_origin + static_cast<double>(ear_on[e]) / RATE < t_mouth - slack)
      ++e;
    if (e < ear_on.size() && ear_origin + static_cast<double>(ear_on[e]) / RATE < next - slack) {
      const double ms = (ear_origin + static_cast<double>(ear_on[e]) / RATE - t_mouth) * 1000;
      latencies.push_back(ms);
      std::printf("click %3zu  %.1f ms\n", i, ms);
      ++e;
    } else {
      ++missing;
      std::printf("click %3zu  not heard\n", i);
    }
  }
  std::printf("clicks %zu  heard %zu  missing %zu\n", mouth_on.size(), latencies.size(), missing);
  std::printf("median %.1f ms  p95 %.1f ms  min %.1f ms  max %.1f ms\n", percentile(latencies, 0.5),
              percentile(latencies, 0.95),
              latencies.empty() ? NAN : *std::min_element(latencies.begin(), latencies.end()),
              latencies.empty() ? NAN : *std::max_element(latencies.begin(), latencies.end()));
  return latencies.empty() ? 1 : 0;
}
