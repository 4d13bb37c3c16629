#include "audio/playout/stream_playout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace vendaro::audio {
namespace {

constexpr std::size_t RESAMPLER_ROOM = 4 * FRAME_SAMPLES;
constexpr float CONCEAL_FADE = 0.7f;
constexpr std::uint64_t FRAMES_PER_PACKET = PACKET_FRAMES;

}  // namespace

StreamPlayout::StreamPlayout() : StreamPlayout(AudioDecoder()) {}

StreamPlayout::StreamPlayout(AudioDecoder decoder)
    : payloads_(new std::uint8_t[SLOTS * MAX_QUEUED_PAYLOAD_BYTES]), decoder_(std::move(decoder)) {
  resampler_.channels = 2;
  resampler_.output.reserve(RESAMPLER_ROOM);
  reset_resampler();
}

void StreamPlayout::reset_resampler() {
  resampler_.output.clear();
  resampler_.previous_frame.assign(2, 0.0f);
  resampler_.step = 1.0;
  resampler_.position = -1.0;
  resampler_.pass_through = false;
}

int StreamPlayout::find_entry(std::uint32_t sequence) const {
  if (queued_ == 0) return -1;
  for (std::size_t i = 0; i < SLOTS; ++i) {
    if (entries_[i].used && entries_[i].sequence == sequence) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::uint32_t> StreamPlayout::find_oldest(std::uint32_t reference) const {
  std::optional<std::uint32_t> best;
  std::int32_t best_distance = 0;
  if (queued_ == 0) return best;
  for (const Entry& e : entries_) {
    if (!e.used) continue;
    const std::int32_t d = sequence_distance(e.sequence, reference);
    if (!best || d < best_distance) {
      best = e.sequence;
      best_distance = d;
    }
  }
  return best;
}

void StreamPlayout::remove_entry(int index) {
  entries_[static_cast<std::size_t>(index)].used = false;
  --queued_;
}

void StreamPlayout::recompute_target() {
  target_packets_ = target_packets_for(arrival_tracker_.peak, output_tracker_.peak);
}

void StreamPlayout::push_packet(std::uint32_t sequence, PayloadKind kind,
                                std::span<const std::uint8_t> payload, TimePoint arrival) {
  if (cursor_ && sequence_behind(sequence, *cursor_)) {
    ++counters_.late;
    return;
  }
  arrival_tracker_.update(sequence, arrival);
  recompute_target();

  int index = find_entry(sequence);
  if (index < 0) {
    for (std::size_t i = 0; i < SLOTS; ++i) {
      if (!entries_[i].used) {
        index = static_cast<int>(i);
        break;
      }
    }
    // The queue never holds more than MAX_QUEUED_PACKETS between pushes, so a slot is free.
    entries_[static_cast<std::size_t>(index)].used = true;
    ++queued_;
  }
  Entry& e = entries_[static_cast<std::size_t>(index)];
  const std::size_t n = std::min(payload.size(), MAX_QUEUED_PAYLOAD_BYTES);
  e.kind = kind;
  e.sequence = sequence;
  e.length = static_cast<std::uint32_t>(n);
  if (n > 0) std::memcpy(slot_data(static_cast<std::size_t>(index)), payload.data(), n);

  if (queued_ > MAX_QUEUED_PACKETS) trim_to_target(sequence);

  if (!playing_ && queued_ >= target_packets_) {
    cursor_ = find_oldest(sequence);
    playing_ = true;
    output_tracker_.last_time.reset();
  }
}

void StreamPlayout::trim_to_target(std::uint32_t reference) {
  while (queued_ > target_packets_) {
    const auto oldest = find_oldest(reference);
    remove_entry(find_entry(*oldest));
    ++counters_.lost;
  }
  // An empty queue keeps the cursor: a playing stream without one could never play again.
  if (playing_ && queued_ > 0) cursor_ = find_oldest(reference);
}

void StreamPlayout::conceal(Frame& out) {
  if (last_kind_ == PayloadKind::Opus) {
    decoder_.decode({}, out);
    return;
  }
  for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) out[i] = last_decoded_[i] * CONCEAL_FADE;
}

void StreamPlayout::reset_after_stall() {
  playing_ = false;
  stall_run_ = 0;
  reset_resampler();
  drift_ratio_ = 1.0;
  window_pulls_ = 0;
  window_min_ = UINT64_MAX;
  window_max_ = 0;
}

const Frame& StreamPlayout::pull_frame(TimePoint now) {
  out_.fill(0.0f);
  if (!playing_) return out_;

  ++pull_count_;
  output_tracker_.update(pull_count_, now);
  recompute_target();

  const std::uint64_t depth = static_cast<std::uint64_t>(queued_) * FRAMES_PER_PACKET +
                              static_cast<std::uint64_t>(resampler_.output.size() / 2);
  window_min_ = std::min(window_min_, depth);
  window_max_ = std::max(window_max_, depth);
  if (++window_pulls_ >= DRIFT_WINDOW_PULLS) {
    drift_ratio_ = choose_drift_ratio(window_min_, window_max_, target_packets_);
    // Back at 1.0 the read position falls on input frames again, so samples pass unchanged.
    if (drift_ratio_ == 1.0) resampler_.position = std::round(resampler_.position);
    resampler_.step = drift_ratio_;
    window_pulls_ = 0;
    window_min_ = UINT64_MAX;
    window_max_ = 0;
  }

  while (resampler_.output.size() < FRAME_SAMPLES && cursor_) {
    const std::uint32_t c = *cursor_;
    const int index = find_entry(c);
    if (index >= 0) {
      const Entry& e = entries_[static_cast<std::size_t>(index)];
      cursor_ = c + 1;
      stall_run_ = 0;
      last_kind_ = e.kind;
      std::span<const std::uint8_t> payload(slot_data(static_cast<std::size_t>(index)), e.length);
      if (e.kind == PayloadKind::Opus) {
        decoder_.decode(payload, decoded_);
      } else {
        pcm_payload_to_frame(e.kind, payload, decoded_);
      }
      remove_entry(index);
    } else if (queued_ > 0) {
      const std::uint32_t oldest = *find_oldest(c);
      const std::uint32_t jump = std::min(stall_run_, oldest - c);
      stall_run_ = 0;
      if (jump > 0) {
        cursor_ = c + jump;
        counters_.lost += jump;
        continue;
      }
      cursor_ = c + 1;
      ++counters_.lost;
      conceal(decoded_);
    } else {
      ++stall_run_;
      ++counters_.stalled;
      if (stall_run_ > std::max<std::uint64_t>(10, 2 * target_packets_)) {
        reset_after_stall();
        break;
      }
      conceal(decoded_);
    }
    last_decoded_ = decoded_;
    resampler_.process(decoded_);
  }

  const std::size_t n = std::min(FRAME_SAMPLES, resampler_.output.size());
  std::copy_n(resampler_.output.begin(), n, out_.begin());
  resampler_.consume(n);
  return out_;
}

PlayoutCounters StreamPlayout::take_counters() {
  return std::exchange(counters_, {});
}

std::uint32_t StreamPlayout::latency_ms() const {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(target_packets_ * 10, 20, 500));
}

}  // namespace vendaro::audio
