// Figures of keyboard and mouse capture on a private Xvfb: press-to-callback latency of keys
// typed on the server's keyboard device, allocations per forwarded key on the capture thread,
// 1000 Hz pointer motion (received and the largest backlog), and the main process's RSS over
// many keys. Prints figures; asserts nothing.
//
//   build/bench/capture_bench <worker program> [keys]   (the test host:
//   build/tests/vendaro-testhost)
// Ours first: Xlib's macros (Bool, Status) would clash with the names in our headers.
#include "helpers/counting_malloc.h"
#include "input/capture/x11_capture.h"
#include "input/control/controller.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace vendaro;

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

XDevice* open_slave(Display* dpy, int use, const char* word) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  XDevice* dev = nullptr;
  for (int i = 0; i < n && !dev; ++i) {
    if (info[i].use == use && info[i].name && !std::strstr(info[i].name, "XTEST") &&
        std::strstr(info[i].name, word)) {
      dev = XOpenDevice(dpy, static_cast<XID>(info[i].deviceid));
    }
  }
  XIFreeDeviceInfo(info);
  return dev;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <worker program> [keys]\n", argv[0]);
    return 2;
  }
  int keys = argc > 2 ? std::atoi(argv[2]) : 20000;
  std::string display = ":" + std::to_string(200 + getpid() % 500);
  pid_t xvfb = -1;
  std::vector<std::string> xargs = {"Xvfb",        display,     "-screen", "0",
                                    "1280x800x24", "-nolisten", "tcp"};
  std::vector<char*> xv;
  for (auto& a : xargs) xv.push_back(a.data());
  xv.push_back(nullptr);
  if (posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, xv.data(), environ) != 0) return 2;
  Display* dpy = nullptr;
  for (int i = 0; i < 100 && !dpy; ++i) {
    std::this_thread::sleep_for(50ms);
    dpy = XOpenDisplay(display.c_str());
  }
  if (!dpy) return 2;
  setenv("DISPLAY", display.c_str(), 1);
  // The worker reports its record-to-verdict round trips at the end.
  setenv("VENDARO_LOG", "info,vendaro_lib::input::capture=debug", 0);
  XChangePointerControl(dpy, True, True, 1, 1, 0);
  XDevice* kbd = open_slave(dpy, XISlaveKeyboard, "keyboard");
  XDevice* mouse = open_slave(dpy, XISlavePointer, "mouse");

  // The controlling side engaged on one target whose queue the bench drains.
  input::ControllerShared shared;
  auto [tx, rx] = input::LinkQueue::make();
  {
    auto t = shared.targets.lock();
    (**t)["b"].link_queue = tx;
  }
  std::atomic<Clock::time_point::rep> last_key{0};
  std::atomic<long> motions{0}, zero_motions{0};
  std::atomic<double> sum_dx{0};
  input::capture::CaptureHooks hooks;
  hooks.on_event = [&](const input::capture::CaptureEvent& e) {
    if (std::holds_alternative<input::capture::Key>(e)) {
      last_key = Clock::now().time_since_epoch().count();
    } else if (auto* m = std::get_if<input::capture::PointerMotion>(&e)) {
      ++motions;
      if (m->dx == 0 && m->dy == 0) ++zero_motions;
      sum_dx = sum_dx + m->dx;
    }
    bench::t_counting = true;
    bool swallow = shared.handle_capture_event(e);
    bench::t_counting = false;
    return swallow;
  };
  input::capture::X11CaptureOptions options;
  options.worker_path = argv[1];
  auto capture = input::capture::X11HookCapture::start(hooks, options);
  if (!capture) {
    std::fprintf(stderr, "capture: %s\n", capture.error().c_str());
    return 1;
  }
  {
    auto s = shared.state.lock();
    shared.set_controlling_listener(**s,
                                    [c = capture->get()](bool on) { c->controlling_changed(on); });
    shared.switch_target(**s, std::string("b"));
  }
  std::atomic<bool> draining{true};
  std::thread drain([&, r = std::move(rx)]() mutable {
    input::InputMessage m;
    while (draining) r.pop(m, 50ms);
  });
  std::this_thread::sleep_for(300ms);

  // Keys: press to callback, one at a time.
  std::vector<double> latency_us;
  bench::g_allocations = 0;
  long rss_start = 0;
  for (int i = 0; i < keys; ++i) {
    if (i == std::min(1000, keys / 2)) rss_start = rss_kib();
    for (bool down : {true, false}) {
      auto before = last_key.load();
      auto t0 = Clock::now();
      XTestFakeDeviceKeyEvent(dpy, kbd, 38, down, nullptr, 0, CurrentTime);
      XFlush(dpy);
      while (last_key.load() == before) {
        if (Clock::now() - t0 > 1s) break;
      }
      auto t1 = Clock::time_point(Clock::duration(last_key.load()));
      if (down) latency_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  long rss_end = rss_kib();
  auto allocations = bench::g_allocations.load();

  // Pointer motion at 1000 Hz for two seconds.
  motions = 0;
  long sent = 0, backlog = 0;
  auto start = Clock::now();
  for (int i = 0; i < 2000; ++i) {
    int axes[2] = {1, 0};
    XTestFakeDeviceMotionEvent(dpy, mouse, True, 0, axes, 2, CurrentTime);
    XFlush(dpy);
    ++sent;
    backlog = std::max(backlog, sent - motions.load());
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
  }
  std::this_thread::sleep_for(200ms);

  std::printf("keys typed: %d\n", keys);
  std::printf("press to capture callback: median %.3f ms, p95 %.3f ms, max %.3f ms\n",
              percentile(latency_us, 0.5) / 1000, percentile(latency_us, 0.95) / 1000,
              percentile(latency_us, 1.0) / 1000);
  std::printf("allocations on the capture thread per forwarded key event: %.4f\n",
              static_cast<double>(allocations) / (2.0 * keys));
  std::printf("RSS after %d keys %ld KiB, after %d keys %ld KiB\n", std::min(1000, keys / 2),
              rss_start, keys, rss_end);
  std::printf(
      "pointer motion at 1000 Hz: sent %ld, captured %ld (%ld of them still), largest backlog "
      "%ld\n",
      sent, motions.load(), zero_motions.load(), backlog);
  std::printf("pointer travel: sent %ld px, captured %.0f px\n", sent, sum_dx.load());

  draining = false;
  drain.join();
  (*capture)->stop();
  XCloseDevice(dpy, kbd);
  XCloseDevice(dpy, mouse);
  XCloseDisplay(dpy);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return 0;
}
