#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/dsp/codec.h"
#include "audio/dsp/resample.h"
#include "audio/playout/jitter_buffer.h"
#include "core/clock.h"

namespace vendaro::audio {

struct PlayoutCounters {
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::uint64_t stalled = 0;
};

// The jitter buffer of one inbound stream: orders packets by sequence number, starts playing at
// the target depth, conceals losses and corrects clock drift through its own resampler.
// Not thread-safe: the owner keeps it behind the stream's lock. After construction, pushing and
// pulling allocate nothing (payloads are copied into preallocated slots).
class StreamPlayout {
 public:
  using TimePoint = core::Clock::TimePoint;

  StreamPlayout();
  // With a given decoder (tests use one without Opus).
  explicit StreamPlayout(AudioDecoder decoder);

  // Queues one opened payload that arrived at `arrival`. Late packets are counted and dropped; a
  // duplicate replaces the queued copy.
  void push_packet(std::uint32_t sequence, PayloadKind kind, std::span<const std::uint8_t> payload,
                   TimePoint arrival);
  // The next 10 ms of stereo audio; silence while buffering. The frame stays valid until the
  // next call.
  const Frame& pull_frame(TimePoint now);
  // Drops the oldest packets (counted as lost) down to the target depth; when playing, moves the
  // cursor to the oldest packet left.
  void trim_to_target(std::uint32_t reference);
  void reset_output_tracker() { output_tracker_.last_time.reset(); }
  PlayoutCounters take_counters();
  // The target depth as milliseconds, 20..500.
  std::uint32_t latency_ms() const;

  bool playing() const { return playing_; }
  std::optional<std::uint32_t> cursor() const { return cursor_; }
  std::uint64_t target_packets() const { return target_packets_; }
  double drift_ratio() const { return drift_ratio_; }
  std::size_t queued_packets() const { return queued_; }
  // The queued sequence number nearest after (or least behind) `reference` in wrap-around order.
  std::optional<std::uint32_t> find_oldest(std::uint32_t reference) const;
  const JitterTracker& arrival_tracker() const { return arrival_tracker_; }
  const JitterTracker& output_tracker() const { return output_tracker_; }
  std::uint32_t pull_count() const { return pull_count_; }

 private:
  static constexpr std::size_t SLOTS = MAX_QUEUED_PACKETS + 1;
  struct Entry {
    bool used = false;
    PayloadKind kind = PayloadKind::Opus;
    std::uint32_t sequence = 0;
    std::uint32_t length = 0;
  };

  int find_entry(std::uint32_t sequence) const;
  std::uint8_t* slot_data(std::size_t index) const {
    return payloads_.get() + index * MAX_QUEUED_PAYLOAD_BYTES;
  }
  void remove_entry(int index);
  void recompute_target();
  void conceal(Frame& out);
  void reset_after_stall();
  void reset_resampler();

  std::array<Entry, SLOTS> entries_{};
  std::unique_ptr<std::uint8_t[]> payloads_;
  std::size_t queued_ = 0;

  std::optional<std::uint32_t> cursor_;
  bool playing_ = false;
  JitterTracker arrival_tracker_;
  JitterTracker output_tracker_;
  std::uint32_t pull_count_ = 0;
  std::uint64_t target_packets_ = MIN_TARGET_PACKETS;
  double drift_ratio_ = 1.0;
  std::uint32_t window_pulls_ = 0;
  std::uint64_t window_min_ = UINT64_MAX;
  std::uint64_t window_max_ = 0;
  std::uint32_t stall_run_ = 0;
  PlayoutCounters counters_;
  std::optional<PayloadKind> last_kind_;
  Frame last_decoded_{};
  Frame decoded_{};
  Frame out_{};
  AudioDecoder decoder_;
  LinearResampler resampler_;
};

}  // namespace vendaro::audio
