#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/endpoints/endpoint_config.h"
#include "audio/endpoints/sender_capture.h"
#include "audio/wire/control_link.h"
#include "audio/wire/handshake.h"
#include "core/guarded.h"
#include "core/thread_group.h"

namespace vendaro::audio {

// The run state of a sender; it counts as running while connecting or streaming.
enum class SenderRunState : std::uint8_t { Idle = 0, Connecting = 1, Streaming = 2 };

// "idle", "connecting", "streaming".
const char* run_state_text(SenderRunState state);
inline bool is_active(SenderRunState state) {
  return state != SenderRunState::Idle;
}

inline constexpr std::chrono::milliseconds FIRST_BACKOFF{500};
inline constexpr std::chrono::milliseconds BACKOFF_GROWTH{250};
inline constexpr std::chrono::milliseconds LONGEST_BACKOFF{2'000};
inline constexpr std::chrono::milliseconds SLEEP_SLICE{50};

// The wait after `current` when the next handshake attempt fails as well.
inline std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) {
  return std::min(current + BACKOFF_GROWTH, LONGEST_BACKOFF);
}

// Sleeps `duration` in 50 ms slices, ending early once `running` clears.
void sleep_while_running(std::chrono::milliseconds duration, const std::atomic<bool>& running);

using SharedRunState = std::shared_ptr<std::atomic<SenderRunState>>;
using SharedLastError = std::shared_ptr<core::Guarded<std::optional<std::string>>>;

// Ports, time-outs and the device host of the senders; tests shorten or replace them.
struct SenderOptions {
  std::uint16_t handshake_port = AUDIO_HANDSHAKE_PORT;
  HandshakeTimeouts handshake_timeouts{};
  std::chrono::milliseconds control_link_poll = CONTROL_LINK_POLL;
  CaptureOptions capture{};
  // The pause between handshake attempts; empty: `sleep_while_running`.
  std::function<void(std::chrono::milliseconds, const std::atomic<bool>& running)> backoff_wait;
  // Runs on an ending worker just before its last write of the run state (tests hold it there).
  std::function<void()> before_worker_exit;
  // Starts a session's link watch thread; empty: a plain thread (tests make it fail).
  core::ThreadGroup::Starter start_link_watch;
};

// What a worker is given when its sender starts: copies of the run's parameters and shares of
// the runtime's live fields.
struct SenderWorkerArgs {
  std::string target;
  std::string destination;
  SenderInfo info;
  std::optional<std::string> device_id;
  ChannelMode channels = ChannelMode::Auto;
  SharedFlag running;
  SharedRunState run_state;
  SharedCounter packets;
  SharedGain gain;
  SharedLastError last_error;
};

// The body of a sender's worker thread: handshakes with back-off, then one capture session per
// handshake, until the sender is stopped, a handshake fails for good or capture fails. Its
// outcome is left in the shared fields (run state idle at the end).
void sender_worker_thread(SenderWorkerArgs args, SenderOptions options);

}  // namespace vendaro::audio
