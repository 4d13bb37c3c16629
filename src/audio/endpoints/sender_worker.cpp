#include "audio/endpoints/sender_worker.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/thread_name.h"

namespace vendaro::audio {
namespace {

static auto log = core::logger("vendaro_lib::audio::sender");

void store_last_error(const SharedLastError& slot, std::optional<std::string> text) {
  if (auto guard = slot->lock()) **guard = std::move(text);
}

std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// A capture session that throws ends like one that could not start.
tl::expected<void, std::string> guarded_capture_session(const SenderWorkerArgs& args,
                                                        const CaptureSession& capture,
                                                        const CaptureOptions& options) {
  try {
    return run_capture_session(args.device_id, args.channels, capture, args.running, options);
  } catch (...) {
    return tl::unexpected(fault_text(std::current_exception()));
  }
}

tl::expected<std::thread, std::string> start_plain_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

void run_sender_worker(SenderWorkerArgs& args, const SenderOptions& options);

}  // namespace

const char* run_state_text(SenderRunState state) {
  switch (state) {
    case SenderRunState::Connecting:
      return "connecting";
    case SenderRunState::Streaming:
      return "streaming";
    case SenderRunState::Idle:
      break;
  }
  return "idle";
}

void sleep_while_running(std::chrono::milliseconds duration, const std::atomic<bool>& running) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (running.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(SLEEP_SLICE, deadline - now));
  }
}

void sender_worker_thread(SenderWorkerArgs args, SenderOptions options) {
  core::set_thread_name("sender-worker");
  // The thread's boundary: a fault stops this sender with its text, as a failed start would,
  // rather than ending the process.
  try {
    run_sender_worker(args, options);
  } catch (...) {
    const std::string text = fault_text(std::current_exception());
    log->error("[SENDER] Worker failed: {}", text);
    store_last_error(args.last_error, text);
    args.running->store(false);
  }
  if (options.before_worker_exit) options.before_worker_exit();
  args.run_state->store(SenderRunState::Idle);
  log->info("[SENDER] Worker stopped");
}

namespace {

void run_sender_worker(SenderWorkerArgs& args, const SenderOptions& options) {
  const auto wait = options.backoff_wait ? options.backoff_wait : sleep_while_running;
  std::atomic<bool>& running = *args.running;

  log->info("[SENDER] Connecting to {} → {}", args.target, args.destination);
  auto backoff = FIRST_BACKOFF;
  while (running.load()) {
    args.run_state->store(SenderRunState::Connecting);
    auto session = sender_handshake(args.target, args.destination, options.handshake_port,
                                    options.handshake_timeouts);
    if (!session) {
      if (session.error().fatal) {
        log->error("[SENDER] Fatal handshake error: {}", session.error().message);
        store_last_error(args.last_error, session.error().message);
        running.store(false);
        break;
      }
      log->debug("[SENDER] Waiting for receiver: {}", session.error().message);
      wait(backoff, running);
      backoff = next_backoff(backoff);
      continue;
    }

    log->info("[SENDER] Handshake complete (stream {})", session->stream_id);
    if (auto sent = send_sender_info(session->control_link, session->session_key, args.info);
        !sent) {
      log->warn("[SENDER] {}", sent.error());
    }
    args.run_state->store(SenderRunState::Streaming);

    auto link_alive = std::make_shared<std::atomic<bool>>(true);
    auto stop_watch = std::make_shared<std::atomic<bool>>(false);
    const auto& start = options.start_link_watch ? options.start_link_watch : start_plain_thread;
    auto watcher = start([link = std::make_shared<net::TcpStream>(std::move(session->control_link)),
                          stop_watch, running_share = args.running, link_alive,
                          poll = options.control_link_poll] {
      core::set_thread_name("sender-link");
      sender_link_watch_thread(std::move(*link), stop_watch, running_share, link_alive, poll);
    });
    if (!watcher) {
      const std::string text = "Failed to start the control link watch: " + watcher.error();
      log->error("[SENDER] Capture failed: {}", text);
      store_last_error(args.last_error, text);
      running.store(false);
      break;
    }

    CaptureSession capture{args.target, session->session_key, session->stream_id,
                           CaptureShares{args.packets, args.gain, link_alive}};
    auto ended = guarded_capture_session(args, capture, options.capture);
    stop_watch->store(true);
    watcher->join();
    if (!ended) {
      log->error("[SENDER] Capture failed: {}", ended.error());
      store_last_error(args.last_error, ended.error());
      running.store(false);
      break;
    }
    if (!running.load()) break;
    store_last_error(args.last_error, std::nullopt);
    log->info("[SENDER] Reconnecting after receiver disconnect");
    backoff = FIRST_BACKOFF;
  }
}

}  // namespace

}  // namespace vendaro::audio
