// A whole stream on virtual time: a 44.1 kHz 5.1 capture goes through channel conversion,
// resampling, Opus and sealing, crosses a lossy, reordering, duplicating, jittery link from a
// sender whose clock runs off by half a percent, and plays out of the jitter buffer.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <numbers>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include "audio/dsp/channels.h"
#include "audio/dsp/codec.h"
#include "audio/dsp/resample.h"
#include "audio/playout/stream_playout.h"
#include "audio/wire/datagram.h"
#include "support/tone.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Ns = std::chrono::nanoseconds;
using vendaro::testing::measure_tone;
using vendaro::testing::rms;
using vendaro::testing::tone_amplitude;

constexpr double TONE_HZ = 1000.0;
constexpr double LFE_HZ = 50.0;
constexpr float FRONT = 0.35f;
constexpr float CENTRE = 0.2f;
constexpr std::uint32_t STREAM_ID = 0x5EED5EED;

struct Arrival {
  TimePoint at;
  std::uint64_t order;
  std::vector<std::uint8_t> datagram;
  bool operator>(const Arrival& o) const { return at != o.at ? at > o.at : order > o.order; }
};

struct LinkStats {
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t forged = 0;
};

struct RunResult {
  std::vector<float> left;  // receiver output after the warm-up
  std::uint64_t lost = 0, late = 0, stalled = 0;
  std::uint64_t expected_late = 0, expected_lost = 0;
  std::uint64_t refused = 0;
  std::uint64_t reorders = 0;
  bool reset = false;
  std::map<double, std::uint64_t> ratio_pulls;  // after the warm-up
  std::size_t max_queued = 0;
  LinkStats link;
};

RunResult run(double skew, std::chrono::seconds duration, std::chrono::seconds warm_up) {
  RunResult res;
  std::mt19937 rng(static_cast<unsigned>(20240611 + static_cast<int>(skew * 1e6)));
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  SessionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  SessionKey wrong_key = key;
  wrong_key[0] ^= 0xFF;

  // Sender side, as the capture callback assembles it.
  const unsigned device_channels = 6;
  const unsigned send_channels = auto_channels_to_send(device_channels);
  LinearResampler capture_resampler;
  capture_resampler.channels = send_channels;
  capture_resampler.step = 44'100.0 / 48'000.0;
  capture_resampler.position = 0.0;
  capture_resampler.previous_frame.assign(send_channels, 0.0f);
  capture_resampler.output.reserve(4 * FRAME_SAMPLES);
  std::vector<float> converted;
  converted.reserve(4 * FRAME_SAMPLES);
  AudioEncoder encoder(send_channels);
  std::uint32_t next_seq = 0;
  std::uint64_t capture_frame = 0;
  std::vector<float> block(441 * device_channels);

  // The link.
  std::priority_queue<Arrival, std::vector<Arrival>, std::greater<>> in_flight;
  std::uint64_t order = 0;
  auto transmit = [&](TimePoint sent_at, std::vector<std::uint8_t> d) {
    ++res.link.sent;
    if (unit(rng) < 0.05) {
      ++res.link.dropped;
      return;
    }
    const bool dup = unit(rng) < 0.03;
    if (dup) {
      ++res.link.duplicated;
      in_flight.push({sent_at + Ns(static_cast<long long>(unit(rng) * 30e6)), order++, d});
    }
    in_flight.push({sent_at + Ns(static_cast<long long>(unit(rng) * 30e6)), order++, std::move(d)});
  };

  // Receiver side.
  StreamPlayout playout;
  std::set<std::uint32_t> accepted;
  std::optional<std::uint32_t> cursor_start;
  std::vector<std::uint8_t> rx(DATAGRAM_RECEIVE_BYTES);
  std::uint32_t last_arrived_seq = 0;
  bool any_arrived = false;

  const TimePoint t0 = TimePoint(std::chrono::seconds(1000));
  const Ns block_period = Ns(static_cast<long long>(10e6 / (1.0 + skew)));
  const Ns pull_period = 10ms;
  TimePoint next_block = t0;
  TimePoint next_pull = t0 + 3ms;
  const TimePoint end = t0 + duration;
  const TimePoint analysis_from = t0 + warm_up;

  while (next_pull < end) {
    // Whatever comes first: a capture block, an arrival or a pull.
    const TimePoint next_arrival = in_flight.empty() ? TimePoint::max() : in_flight.top().at;
    if (next_block <= next_arrival && next_block <= next_pull) {
      for (std::size_t f = 0; f < 441; ++f, ++capture_frame) {
        const double t = static_cast<double>(capture_frame) / 44'100.0;
        const auto tone = static_cast<float>(std::sin(2 * std::numbers::pi * TONE_HZ * t));
        const auto lfe = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * LFE_HZ * t));
        float* fr = &block[f * device_channels];
        fr[0] = FRONT * tone;
        fr[1] = FRONT * tone;
        fr[2] = CENTRE * tone;
        fr[3] = lfe;  // left out of the downmix
        fr[4] = 0.0f;
        fr[5] = 0.0f;
      }
      converted.clear();
      convert_input_channels(block, device_channels, send_channels, converted);
      capture_resampler.process(converted);
      const std::size_t packet = PACKET_FRAMES * send_channels;
      std::size_t used = 0;
      while (capture_resampler.output.size() - used >= packet) {
        auto enc = encoder.encode(std::span(capture_resampler.output).subspan(used, packet));
        EXPECT_EQ(enc.kind, PayloadKind::Opus);
        std::vector<std::uint8_t> d(MAX_SEALED_PACKET_BYTES);
        auto n = seal_audio_datagram(key, STREAM_ID, next_seq++, enc.kind, enc.payload, d);
        EXPECT_TRUE(n);
        d.resize(*n);
        // Now and then someone on the LAN sends a forged copy or junk.
        if (unit(rng) < 0.01) {
          std::vector<std::uint8_t> forged(d.size());
          (void)seal_audio_datagram(wrong_key, STREAM_ID, next_seq - 1, enc.kind, enc.payload,
                                    forged);
          ++res.link.forged;
          in_flight.push({next_block + 1ms, order++, std::move(forged)});
        }
        transmit(next_block, std::move(d));
        used += packet;
      }
      capture_resampler.consume(used);
      next_block += block_period;
      continue;
    }
    if (next_arrival <= next_pull) {
      Arrival a = in_flight.top();
      in_flight.pop();
      auto header = parse_datagram_header(a.datagram);
      EXPECT_TRUE(header);
      std::copy(a.datagram.begin(), a.datagram.end(), rx.begin());
      auto payload = open_audio_datagram(key, std::span(rx).first(a.datagram.size()),
                                         std::span(rx).subspan(DATAGRAM_HEADER_BYTES));
      if (!payload) {
        ++res.refused;
        continue;
      }
      if (any_arrived && sequence_behind(header->sequence, last_arrived_seq)) ++res.reorders;
      if (!any_arrived || !sequence_behind(header->sequence, last_arrived_seq)) {
        last_arrived_seq = header->sequence;
      }
      any_arrived = true;
      const auto cursor = playout.cursor();
      if (cursor && sequence_behind(header->sequence, *cursor)) {
        ++res.expected_late;
      } else {
        accepted.insert(header->sequence);
      }
      playout.push_packet(header->sequence, header->kind, *payload, a.at);
      if (playout.playing() && !cursor_start) cursor_start = playout.cursor();
      res.max_queued = std::max(res.max_queued, playout.queued_packets());
      continue;
    }
    const bool was_playing = playout.playing();
    const Frame& frame = playout.pull_frame(next_pull);
    if (was_playing && !playout.playing()) res.reset = true;
    if (next_pull >= analysis_from) {
      for (std::size_t i = 0; i < FRAME_SAMPLES; i += 2) res.left.push_back(frame[i]);
      ++res.ratio_pulls[playout.drift_ratio()];
    }
    auto c = playout.take_counters();
    res.lost += c.lost;
    res.late += c.late;
    res.stalled += c.stalled;
    next_pull += pull_period;
  }
  auto c = playout.take_counters();
  res.lost += c.lost;
  res.late += c.late;
  res.stalled += c.stalled;

  // Every packet the cursor passed was either played (it had been accepted) or counted lost.
  if (cursor_start && playout.cursor()) {
    const std::uint32_t passed = *playout.cursor() - *cursor_start;
    std::uint64_t played = 0;
    for (std::uint32_t s : accepted) {
      if (!sequence_behind(s, *cursor_start) && sequence_behind(s, *playout.cursor())) ++played;
    }
    res.expected_lost = passed - played;
  }
  return res;
}

class SimulatedNetwork : public ::testing::TestWithParam<double> {};

TEST_P(SimulatedNetwork, ToneSurvivesTheLinkAndTheClockDrift) {
  const double skew = GetParam();
  const RunResult r = run(skew, 40s, 10s);

  // The link did what it was told.
  EXPECT_GT(r.link.dropped, r.link.sent * 3 / 100);
  EXPECT_LT(r.link.dropped, r.link.sent * 7 / 100);
  EXPECT_GT(r.link.duplicated, 0u);
  EXPECT_GT(r.reorders, 100u);
  EXPECT_EQ(r.refused, r.link.forged) << "exactly the forged datagrams are refused";

  // Counters match what happened to the packets.
  EXPECT_EQ(r.late, r.expected_late);
  EXPECT_EQ(r.lost, r.expected_lost);
  EXPECT_GE(r.lost, r.link.dropped * 8 / 10);
  EXPECT_LT(r.lost, r.link.sent * 9 / 100);
  EXPECT_FALSE(r.reset);

  // The drift ratio settles: it swings between 1.0 and the one step that makes up for the skew,
  // a jitter spike asks for the other step now and then, and 1.03 is never needed.
  const double correcting = skew > 0 ? 1.01 : 0.99;
  const double opposite = skew > 0 ? 0.99 : 1.01;
  std::uint64_t total = 0;
  double mean_ratio = 0;
  for (auto [ratio, pulls] : r.ratio_pulls) total += pulls;
  auto share_of = [&](double ratio) {
    auto it = r.ratio_pulls.find(ratio);
    return it == r.ratio_pulls.end() ? 0.0
                                     : static_cast<double>(it->second) / static_cast<double>(total);
  };
  for (auto [ratio, pulls] : r.ratio_pulls) {
    EXPECT_TRUE(ratio == 1.0 || ratio == correcting || ratio == opposite) << ratio;
    mean_ratio += ratio * static_cast<double>(pulls) / static_cast<double>(total);
  }
  EXPECT_GT(share_of(correcting), 0.2);
  EXPECT_LT(share_of(correcting), 0.8);
  EXPECT_LT(share_of(opposite), 0.05);
  EXPECT_NEAR(mean_ratio, 1.0 + skew, 0.002);
  EXPECT_LE(r.max_queued, 20u);

  // The tone is recovered at the pace the receiver plays it (the sender's 1 kHz on its own
  // clock), with its level, and without the LFE channel.
  const float peak = FRONT + DOWNMIX_SIDE_GAIN * CENTRE;
  EXPECT_NEAR(rms(r.left), peak / std::sqrt(2.0), 0.05 * peak / std::sqrt(2.0));
  // Concealed or skipped packets break periods; the measure leaves those out.
  const auto tone = measure_tone(r.left);
  const double f = tone.hz;
  EXPECT_NEAR(f, TONE_HZ * mean_ratio, 1.0);
  for (std::size_t from = 0; from + 48'000 <= r.left.size(); from += 48'000) {
    const double fs = measure_tone(std::span(r.left).subspan(from, 48'000)).hz;
    EXPECT_GT(fs, 988.0) << "second " << from / 48'000;
    EXPECT_LT(fs, 1'012.0) << "second " << from / 48'000;
  }
  EXPECT_LT(tone_amplitude(std::span(r.left).first(5 * 48'000), LFE_HZ), 0.01);

  std::cout << "skew " << skew << ": sent " << r.link.sent << ", dropped " << r.link.dropped
            << ", lost " << r.lost << ", late " << r.late << ", stalled " << r.stalled
            << ", reorders " << r.reorders << ", max queued " << r.max_queued << ", share at "
            << correcting << " " << share_of(correcting) << ", mean ratio " << mean_ratio
            << ", frequency " << f << " Hz (" << tone.glitches << " of "
            << tone.glitches + tone.periods << " periods broken), rms " << rms(r.left) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Skews, SimulatedNetwork, ::testing::Values(0.005, -0.005));

}  // namespace
}  // namespace vendaro::audio
