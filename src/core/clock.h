#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vendaro::core {

// Every timed decision (expiry, back-off, jitter, drift) reads time through a Clock so that
// tests can run on virtual time. Thread-safe.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time.
  virtual TimePoint now() const = 0;
  // Wall-clock time in whole milliseconds since the Unix epoch.
  virtual std::uint64_t system_ms() const = 0;
};

// The real clocks of the machine.
Clock& system_clock();

// A clock that moves only when told; starts at an arbitrary fixed point.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_system_ms = 1'700'000'000'000ULL)
      : mono_ns_(1'000'000'000LL), system_ms_(start_system_ms) {}
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(mono_ns_.load())); }
  std::uint64_t system_ms() const override { return system_ms_.load(); }
  void advance(std::chrono::nanoseconds d) {
    mono_ns_ += d.count();
    system_ms_ += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  void set_system_ms(std::uint64_t ms) { system_ms_ = ms; }

 private:
  std::atomic<long long> mono_ns_;
  std::atomic<std::uint64_t> system_ms_;
};

}  // namespace vendaro::core
