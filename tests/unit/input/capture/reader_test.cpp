// The reader of the hook worker's pipe against a stand-in worker: a shell script that writes
// prepared records and waits at set points, so what arrives together in one read, and what the
// pipe holds, is fixed by the test rather than by timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input/capture/hook_record.h"
#include "input/capture/x11_capture.h"
#include "input/control/controller.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vendaro::input::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vendaro::testing::eventually;

constexpr std::uint16_t CTRL = 29, KEY_A = 30;

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> records(const std::vector<std::pair<CaptureEvent, std::uint32_t>>& evs) {
  std::vector<std::uint8_t> out;
  for (const auto& [e, seq] : evs) {
    auto b = encode_record(event_record(e, seq, false));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A worker that reports it started, then runs `script`.
X11CaptureOptions scripted_worker(const std::string& script) {
  X11CaptureOptions o;
  o.worker_path = "/bin/sh";
  o.worker_args = {"-c", "head -c 13 /dev/zero; " + script};
  o.start_timeout = 10s;
  return o;
}

// Bytes waiting in the worker's standard input, and what that pipe holds at most.
std::pair<int, int> worker_input(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {-1, -1};
  int n = -1;
  if (::ioctl(fd, FIONREAD, &n) != 0) n = -1;
  int size = ::fcntl(fd, F_GETPIPE_SZ);
  ::close(fd);
  return {n, size};
}
int queued_for_worker(pid_t pid) {
  return worker_input(pid).first;
}

// A key pressed just after the event that engages, in the same read, is forwarded; its release
// comes before the worker has answered the grab. The release is forwarded too, and the key does
// not stay held for the hotkeys.
TEST(HookPipeReader, EveryForwardedPressHasItsReleaseForwarded) {
  vendaro::testing::TempDir dir;
  const auto go = dir.path() / "go", batch0 = dir.path() / "0", batch1 = dir.path() / "1",
             batch2 = dir.path() / "2";
  write_bytes(batch0, records({{Key{CTRL, true}, 1}}));
  write_bytes(batch1, records({{Key{CTRL, false}, 2}, {Key{KEY_A, true}, 3}}));
  write_bytes(batch2, records({{Key{KEY_A, false}, 4}}));
  // After the first batch: its verdict, the two of the second and the grab request.
  const std::string script = "cat " + quoted(batch0) + "; while [ ! -e " + quoted(go) +
                             " ]; do sleep 0.01; done; cat " + quoted(batch1) +
                             "; head -c 20 >/dev/null; cat " + quoted(batch2) + "; cat >/dev/null";

  ControllerShared shared;
  auto [tx, rx] = LinkQueue::make();
  {
    auto t = shared.targets.lock();
    auto& entry = (**t)["t"];
    entry.id = "t";
    entry.state = LinkState::connected;
    entry.link_queue = tx;
  }
  CaptureHooks hooks;
  hooks.on_event = [&shared](const CaptureEvent& e) { return shared.handle_capture_event(e); };
  auto started = X11HookCapture::start(std::move(hooks), scripted_worker(script));
  ASSERT_TRUE(started) << started.error();
  auto capture = std::move(*started);
  X11HookCapture* backend = capture.get();
  {
    auto s = shared.state.lock();
    shared.set_controlling_listener(**s, [backend](bool on) { backend->controlling_changed(on); });
  }
  auto held = [&] { return (*shared.state.lock())->hotkeys.any_held(); };
  ASSERT_TRUE(eventually(held)) << "Ctrl never arrived";
  {
    // Ctrl is down: control switches and engages once it comes up.
    auto s = shared.state.lock();
    shared.switch_target(**s, "t");
  }
  std::ofstream{go};

  std::vector<InputMessage> got;
  ASSERT_TRUE(eventually(
      [&] {
        InputMessage m;
        while (rx.pop(m, 0ms) == LinkQueue::Receiver::Status::message) got.push_back(m);
        return got.size() >= 3;
      },
      10s))
      << got.size() << " messages";
  EXPECT_EQ(got,
            (std::vector<InputMessage>{InputMessage::TakeControl{}, InputMessage::Key{KEY_A, true},
                                       InputMessage::Key{KEY_A, false}}));
  EXPECT_FALSE(held()) << "a key stays held for the hotkeys";
  {
    auto s = shared.state.lock();
    shared.set_controlling_listener(**s, nullptr);
  }
  capture->stop();
}

// More commands than the pipe takes at once reach the worker whole and in order, however the
// pipe cuts them.
TEST(HookPipeReader, CommandsLargerThanThePipeArriveWholeAndInOrder) {
  vendaro::testing::TempDir dir;
  const auto go = dir.path() / "go", out = dir.path() / "out";
  const std::string script =
      "while [ ! -e " + quoted(go) + " ]; do sleep 0.01; done; cat >" + quoted(out);
  auto started = X11HookCapture::start(CaptureHooks{}, scripted_worker(script));
  ASSERT_TRUE(started) << started.error();
  auto capture = std::move(*started);

  // 14,000 keys: 70,005 bytes of frames, more than the pipe holds (65,536 bytes, or a page
  // where the user's pipes are many), neither a whole number of frames.
  std::vector<std::vector<std::uint16_t>> chords;
  for (std::uint16_t i = 0; i < 2000; ++i) {
    chords.push_back({CTRL, 56, 42, 54, 97, 100, static_cast<std::uint16_t>(1 + i % 200)});
  }
  std::vector<ParentFrame> want{Control{ControlOp::ClearHotkeys}};
  for (const auto& c : chords) {
    for (std::size_t i = 0; i < c.size(); ++i) want.push_back(HotkeyKey{c[i], i + 1 == c.size()});
  }
  capture->set_hotkeys(chords);
  const pid_t worker = capture->worker_pid();
  ASSERT_TRUE(eventually(
      [&] {
        auto [queued, size] = worker_input(worker);
        return size > 0 && queued == size;
      },
      10s))
      << queued_for_worker(worker) << " bytes wait in the pipe";
  std::ofstream{go};

  const auto whole = want.size() * HOOK_VERDICT_SIZE;
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        auto size = fs::file_size(out, ec);
        return !ec && size >= whole && queued_for_worker(worker) == 0;
      },
      10s));
  capture->stop();

  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), whole);
  std::size_t wrong = 0, first_wrong = want.size();
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto f = decode_frame(std::span<const std::uint8_t, HOOK_VERDICT_SIZE>(
        bytes.data() + i * HOOK_VERDICT_SIZE, HOOK_VERDICT_SIZE));
    if (!f || !(*f == want[i])) {
      ++wrong;
      first_wrong = std::min(first_wrong, i);
    }
  }
  EXPECT_EQ(wrong, 0u) << "first wrong frame: " << first_wrong;
}

}  // namespace
}  // namespace vendaro::input::capture
