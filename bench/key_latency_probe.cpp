// The measuring client of bench/key_latency.sh: drives host a's Xvfb keyboard and mouse devices
// as a user would and watches the raw events that arrive on host b's display, both on the
// monotonic clock (shared by every network namespace). Prints figures; asserts nothing.
//
//   key_latency_probe latency <display a> <display b> <presses> <interval µs>
//   key_latency_probe burst   <display a> <display b> <keys>
//   key_latency_probe motion  <display a> <display b> <moves> <interval µs>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "helpers/x_input.h"
#include "helpers/x_input_probe.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vendaro::testing::XInputDriver;
using vendaro::testing::XInputProbe;
using vendaro::testing::XSeen;

// Letters a to z in evdev codes, so consecutive presses are told apart by their key.
constexpr int KEYS[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                        49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
constexpr std::size_t NKEYS = sizeof KEYS / sizeof KEYS[0];

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// For each press (key, time), the delay to the first raw key press of that key on the probe's
// display at or after it, in order; missing ones are left out and counted.
std::vector<double> delays(const std::vector<std::pair<int, Clock::time_point>>& presses,
                           const std::vector<XSeen>& seen, int& missing) {
  std::vector<double> out;
  std::size_t at = 0;
  missing = 0;
  // KEYLAT_DUMP: each press's wall-clock time (ms since the epoch) and delay, to line up with
  // the hosts' logs.
  static FILE* dump = std::getenv("KEYLAT_DUMP") ? std::fopen(std::getenv("KEYLAT_DUMP"), "w")
                                                 : nullptr;
  static const auto wall = std::chrono::system_clock::now().time_since_epoch() -
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               Clock::now().time_since_epoch());
  for (const auto& [key, t] : presses) {
    std::size_t j = at;
    while (j < seen.size() && !(seen[j].kind == XSeen::RawKeyDown &&
                                seen[j].value == static_cast<unsigned>(key + 8) && seen[j].at >= t))
      ++j;
    if (j == seen.size()) {
      ++missing;
      continue;
    }
    out.push_back(ms(seen[j].at - t));
    if (dump)
      std::fprintf(dump, "%.3f %.3f\n",
                   ms(t.time_since_epoch() + std::chrono::duration_cast<Clock::duration>(wall)),
                   out.back());
    at = j + 1;
  }
  return out;
}

void report(const char* what, const std::vector<double>& d, int missing) {
  std::printf(
      "%s: %zu presses, median %.3f ms, p95 %.3f ms, p99 %.3f ms, max %.3f ms, missing %d\n", what,
      d.size(), percentile(d, 0.5), percentile(d, 0.95), percentile(d, 0.99),
      d.empty() ? 0.0 : *std::max_element(d.begin(), d.end()), missing);
}

// Presses keys on a's keyboard device, `interval` apart, each released half-way to the next;
// answers each press's key and time.
std::vector<std::pair<int, Clock::time_point>> press_keys(XInputDriver& drv, int presses,
                                                          std::chrono::microseconds interval) {
  std::vector<std::pair<int, Clock::time_point>> sent;
  sent.reserve(static_cast<std::size_t>(presses));
  auto next = Clock::now() + 100ms;
  for (int i = 0; i < presses; ++i) {
    std::this_thread::sleep_until(next);
    const int key = KEYS[static_cast<std::size_t>(i) % NKEYS];
    sent.emplace_back(key, Clock::now());
    drv.key(key, true);
    std::this_thread::sleep_until(next + interval / 2);
    drv.key(key, false);
    next += interval;
  }
  std::this_thread::sleep_for(1s);
  return sent;
}

// Two passes: the floor first, then b. The X server hands a raw event to each client that asks
// for them, one write and one wake-up after another, newest client first; a listener on a while
// b is measured would be served before the hook worker and delay it.
int latency(const std::string& da, const std::string& db, int presses, int interval_us) {
  XInputDriver drv(da);
  if (!drv.ok()) {
    std::fprintf(stderr, "can't open a's keyboard\n");
    return 1;
  }
  const auto interval = std::chrono::microseconds(interval_us);
  int missing = 0;
  {
    auto here = XInputProbe::open(da);
    if (!here) {
      std::fprintf(stderr, "can't watch display %s\n", da.c_str());
      return 1;
    }
    auto sent = press_keys(drv, presses, interval);
    report("press on a -> raw event on a (the floor)", delays(sent, here->get(), missing), missing);
  }
  auto there = XInputProbe::open(db);
  if (!there) {
    std::fprintf(stderr, "can't watch display %s\n", db.c_str());
    return 1;
  }
  auto sent = press_keys(drv, presses, interval);
  report("press on a -> raw event on b", delays(sent, there->get(), missing), missing);
  return 0;
}

int burst(const std::string& da, const std::string& db, int keys) {
  XInputDriver drv(da);
  auto there = XInputProbe::open(db);
  if (!drv.ok() || !there) return 1;
  auto start = Clock::now();
  for (int i = 0; i < keys; ++i) drv.tap(KEYS[static_cast<std::size_t>(i) % NKEYS]);
  auto typed = Clock::now();
  bool all = there->wait_for(
      [&](const std::vector<XSeen>& s) {
        return static_cast<int>(std::count_if(s.begin(), s.end(), [](const XSeen& e) {
                 return e.kind == XSeen::RawKeyUp;
               })) >= keys;
      },
      120s);
  auto done = Clock::now();
  std::printf("burst: %d keys typed in %.0f ms, all on b %.0f ms later (%s)\n", keys,
              ms(typed - start), ms(done - typed), all ? "none lost" : "SOME LOST");
  return 0;
}

int motion(const std::string& da, const std::string& db, int moves, int interval_us) {
  XInputDriver drv(da);
  XInputDriver plain(db);  // no pointer acceleration on b
  auto there = XInputProbe::open(db);
  if (!drv.ok() || !there) return 1;
  there->warp(100, 400);
  std::this_thread::sleep_for(200ms);
  const auto interval = std::chrono::microseconds(interval_us);
  auto start = Clock::now();
  auto next = start;
  for (int i = 0; i < moves; ++i) {
    std::this_thread::sleep_until(next);
    drv.move(1, 0);
    next += interval;
  }
  auto last = Clock::now();
  const int want = std::min(100 + moves, there->screen_width() - 1);
  Clock::time_point arrived{};
  while (Clock::now() - last < 5s) {
    if (there->pointer().first >= want) {
      arrived = Clock::now();
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  std::printf(
      "motion: %d moves of 1 px at %.0f Hz over %.0f ms; b's pointer at x=%d (want %d), "
      "%s %.2f ms after the last move\n",
      moves, 1e6 / interval_us, ms(last - start), there->pointer().first, want,
      arrived == Clock::time_point{} ? "not there" : "there", ms(arrived - last));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: see the head of key_latency_probe.cpp\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "latency" && argc >= 6)
    return latency(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "burst") return burst(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "motion" && argc >= 6)
    return motion(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
