#include "input/capture/x11_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "core/log.h"
#include "core/os_error.h"
#include "core/program_file.h"
#include "core/quick_wake.h"
#include "core/thread_name.h"
#include "input/capture/hook_record.h"

extern char** environ;

namespace vendaro::input::capture {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto WORKER_EXIT_GRACE = 500ms;

auto& log() {
  static auto l = core::logger("vendaro_lib::input::capture::x11");
  return l;
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  return "status " + std::to_string(status);
}

std::string start_failure_text(std::uint32_t reason) {
  switch (static_cast<StartFailure>(reason)) {
    case StartFailure::Wayland: {
      const char* session = std::getenv("XDG_SESSION_TYPE");
      return std::string("Keyboard and mouse capture needs an X11 session (this session is ") +
             (session ? session : "wayland") + ")";
    }
    case StartFailure::NoDisplay: {
      const char* display = std::getenv("DISPLAY");
      return std::string("couldn't install input hooks: can't open the X display ") +
             (display && *display ? display : "(DISPLAY is not set)");
    }
    case StartFailure::NoXInput:
      return "couldn't install input hooks: the X server has no XInput 2.2";
  }
  return "couldn't install input hooks";
}

// Non-blocking write; answers how many bytes went out. A long write into a nearly full pipe
// can end inside a frame, so the caller keeps exactly the rest.
std::size_t write_some(int fd, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  return done;
}

// The evdev code of a key or button event and whether it is a press.
std::optional<std::pair<std::uint16_t, bool>> held_code(const CaptureEvent& e) {
  if (auto* k = std::get_if<Key>(&e)) return std::pair{k->code, k->pressed};
  if (auto* b = std::get_if<MouseButton>(&e)) return std::pair{b->code, b->pressed};
  return std::nullopt;
}

}  // namespace

struct X11HookCapture::Reader {
  CaptureHooks hooks;
  X11CaptureOptions options;
  int wake_fd = -1;
  std::atomic<bool> failed{false};
  std::promise<tl::expected<void, std::string>> started;

  std::mutex mu;
  pid_t pid = -1;
  bool stop = false;
  bool want_controlling = false;
  std::vector<std::vector<std::uint16_t>> hotkeys;
  bool hotkeys_changed = false;

  ~Reader() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd, &one, sizeof one);
  }

  bool stopping() {
    std::lock_guard l(mu);
    return stop;
  }

  void run() {
    core::set_thread_name("input-capture-hooks");
    core::ask_for_quick_wakes();  // every captured event waits for it to answer
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
      started.set_value(
          tl::unexpected("couldn't start the input hook worker: " + core::os_error_text(errno)));
      return;
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      int err = errno;
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      started.set_value(
          tl::unexpected("couldn't start the input hook worker: " + core::os_error_text(err)));
      return;
    }
    std::string path = options.worker_path;
    if (path.empty()) path = core::program_file();
    std::vector<std::string> args{path};
    args.insert(args.end(), options.worker_args.begin(), options.worker_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The worker starts with default signal handling whatever this thread blocks or ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    int err =
        path.empty() ? ENOENT : posix_spawn(&child, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    int rfd = out_pipe[0], wfd = in_pipe[1];
    if (err != 0) {
      ::close(rfd);
      ::close(wfd);
      started.set_value(
          tl::unexpected("couldn't start the input hook worker: " + core::os_error_text(err)));
      return;
    }
    {
      std::lock_guard l(mu);
      pid = child;
    }
    fcntl(wfd, F_SETFL, fcntl(wfd, F_GETFL) | O_NONBLOCK);

    auto result = first_record(rfd, child);
    bool ok = result.has_value();
    started.set_value(std::move(result));
    std::string ended;
    if (ok) ended = loop(rfd, wfd);
    ::close(wfd);
    int status = reap(rfd, child);
    ::close(rfd);
    if (!ok) return;
    if (ended.empty()) ended = "input hook worker exited: " + exit_text(status);
    failed = true;
    if (!stopping()) {
      if (hooks.on_stopped) hooks.on_stopped(ended);
    }
  }

  tl::expected<void, std::string> first_record(int rfd, pid_t child) {
    auto deadline = Clock::now() + options.start_timeout;
    RecordBytes rec{};
    std::size_t have = 0;
    while (have < rec.size()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || stopping())
        return tl::unexpected(std::string("input hook worker didn't start"));
      pollfd fds[2] = {{rfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR) {
        return tl::unexpected(std::string("input hook worker didn't start"));
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(rfd, rec.data() + have, rec.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        {
          std::lock_guard l(mu);
          pid = -1;
        }
        return tl::unexpected("input hook worker exited: " +
                              (n < 0 ? core::os_error_text(errno) : exit_text(status)));
      }
      have += static_cast<std::size_t>(n);
    }
    auto r = decode_record(rec);
    if (r && r->tag == RecordTag::Started) return {};
    if (r && r->tag == RecordTag::StartFailed) return tl::unexpected(start_failure_text(r->a));
    return tl::unexpected(std::string("couldn't install input hooks"));
  }

  // Answers why capture ended by itself, or empty when the worker exited (the caller words it)
  // or stop was asked.
  std::string loop(int rfd, int wfd) {
    std::array<std::uint8_t, HOOK_RECORD_SIZE * 256> in{};
    std::size_t have = 0;
    // Frames not yet written, in order; the first may be the unwritten tail of one.
    std::vector<std::uint8_t> out;
    out.reserve(HOOK_VERDICT_SIZE * 256);
    bool controlling = false, grabbed = false;
    // When engaging gives up on the grab; NONE while nothing is awaited.
    constexpr auto NONE = Clock::time_point::max();
    Clock::time_point grab_deadline = NONE;
    // Keys and buttons whose press was judged: their release is judged too, whatever happens
    // meanwhile, so nothing stays down on the target or held for the hotkeys.
    std::vector<bool> judged_down(std::size_t{1} << 16);

    auto queue = [&](const ParentFrame& f) {
      auto b = encode_frame(f);
      out.insert(out.end(), b.begin(), b.end());
    };
    auto flush = [&] {
      if (out.empty()) return;
      std::size_t n = write_some(wfd, out.data(), out.size());
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    };

    for (;;) {
      int timeout = 1000;
      if (grab_deadline != NONE) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(grab_deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(ms.count(), 0, 1000));
      }
      pollfd fds[3] = {{rfd, POLLIN, 0},
                       {wake_fd, POLLIN, 0},
                       {wfd, static_cast<short>(out.empty() ? 0 : POLLOUT), 0}};
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR)
        return "input hook worker exited: " + core::os_error_text(errno);

      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
        std::unique_lock l(mu);
        if (stop) return {};
        bool want = want_controlling;
        bool keys_changed = std::exchange(hotkeys_changed, false);
        std::vector<std::vector<std::uint16_t>> keys;
        if (keys_changed) keys.swap(hotkeys);
        l.unlock();
        if (want != controlling) {
          controlling = want;
          grabbed = false;
          queue(Control{want ? ControlOp::Grab : ControlOp::Release});
          if (want) {
            grab_deadline = Clock::now() + options.grab_give_up;
          } else {
            grab_deadline = NONE;
          }
        }
        if (keys_changed) {
          queue(Control{ControlOp::ClearHotkeys});
          for (const auto& chord : keys) {
            for (std::size_t i = 0; i < chord.size(); ++i) {
              queue(HotkeyKey{chord[i], i + 1 == chord.size()});
            }
          }
        }
      }
      flush();

      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(rfd, in.data() + have, in.size() - have);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return {};
        have += static_cast<std::size_t>(n);
        std::size_t used = 0;
        while (have - used >= HOOK_RECORD_SIZE) {
          auto rec = decode_record(
              std::span<const std::uint8_t, HOOK_RECORD_SIZE>(in.data() + used, HOOK_RECORD_SIZE));
          used += HOOK_RECORD_SIZE;
          if (!rec) continue;
          if (rec->tag == RecordTag::GrabResult) {
            if (!controlling) continue;
            grabbed = rec->a != 0;
            if (grabbed) {
              grab_deadline = NONE;
            } else if (grab_deadline == NONE) {
              grab_deadline = Clock::now() + options.grab_give_up;
            }
            if (!grabbed) log()->debug("[INPUT] Keyboard grab refused ({}); trying again", rec->b);
            continue;
          }
          auto event = record_event(*rec);
          if (!event) continue;
          auto code = held_code(*event);
          bool release_of_judged = code && !code->second && judged_down[code->first];
          bool judge = false;
          if (rec->xtest && hooks.being_controlled && hooks.being_controlled()) {
            judge = false;  // what a controlling host injects here is not captured again
          } else if (controlling && !grabbed) {
            // It reaches this machine anyway, so it is not forwarded too; but the release of a
            // press already judged (one that came in the same read as the engaging event) is.
            judge = release_of_judged;
          } else {
            judge = true;
          }
          bool swallow = false;
          if (judge) {
            if (code) judged_down[code->first] = code->second;
            if (hooks.on_event) swallow = hooks.on_event(*event);
          }
          queue(Verdict{rec->seq, swallow});
        }
        std::memmove(in.data(), in.data() + used, have - used);
        have -= used;
        // A worker that does not read its verdicts stops waiting for them by itself; those that
        // wait here go out once it reads again.
        flush();
      }

      if (grab_deadline != NONE && Clock::now() >= grab_deadline && controlling && !grabbed) {
        grab_deadline = NONE;
        if (hooks.on_grab_failed) hooks.on_grab_failed();
      }
    }
  }

  // Closing its standard input ends the worker; one that does not end in time is killed.
  int reap(int rfd, pid_t child) {
    {
      std::lock_guard l(mu);
      if (pid < 0) return 0;
    }
    auto deadline = Clock::now() + WORKER_EXIT_GRACE;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(child, &status, WNOHANG);
      if (r == child || (r < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::uint8_t drain[512];
      pollfd p{rfd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        [[maybe_unused]] auto n = ::read(rfd, drain, sizeof drain);
      }
    }
    std::lock_guard l(mu);
    pid = -1;
    return status;
  }
};

tl::expected<std::unique_ptr<X11HookCapture>, std::string> X11HookCapture::start(
    CaptureHooks hooks, X11CaptureOptions options) {
  // A worker that dies while a verdict is being written must not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  auto reader = std::make_shared<Reader>();
  reader->hooks = std::move(hooks);
  reader->options = std::move(options);
  reader->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (reader->wake_fd < 0) return tl::unexpected(core::os_error_text(errno));
  auto result = reader->started.get_future();
  std::unique_ptr<X11HookCapture> capture(new X11HookCapture());
  capture->reader_ = reader;
  try {
    capture->thread_ = std::thread([reader] { reader->run(); });
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string(e.what()));
  }
  auto started = result.get();
  if (!started) {
    capture->stop();
    return tl::unexpected(started.error());
  }
  return capture;
}

X11HookCapture::~X11HookCapture() {
  stop();
}

void X11HookCapture::stop() {
  if (!reader_) return;
  {
    std::lock_guard l(reader_->mu);
    reader_->stop = true;
  }
  reader_->wake();
  if (thread_.joinable()) thread_.join();
}

void X11HookCapture::controlling_changed(bool controlling) {
  {
    std::lock_guard l(reader_->mu);
    reader_->want_controlling = controlling;
  }
  reader_->wake();
}

void X11HookCapture::set_hotkeys(const std::vector<std::vector<std::uint16_t>>& chords) {
  {
    std::lock_guard l(reader_->mu);
    reader_->hotkeys = chords;
    reader_->hotkeys_changed = true;
  }
  reader_->wake();
}

bool X11HookCapture::failed() const {
  return reader_ && reader_->failed.load();
}

pid_t X11HookCapture::worker_pid() const {
  std::lock_guard l(reader_->mu);
  return reader_->pid;
}

}  // namespace vendaro::input::capture
