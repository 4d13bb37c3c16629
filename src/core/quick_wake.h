#pragma once

#include <cstdint>

// Threads that carry keys from one machine to the other sleep almost all the time and have
// little to do when they wake; what counts is how soon they run after waking.
namespace vendaro::core {

// Asks the scheduler for a short time slice for the calling thread, keeping its policy and
// nice value. The fair scheduler of newer kernels runs such a thread sooner after it wakes,
// ahead of busy threads with longer slices; kernels without the hint refuse it, which is fine.
void ask_for_quick_wakes();

// The kernel's struct sched_attr, which the C library does not declare.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

// The slice asked for.
inline constexpr std::uint64_t QUICK_SLICE_NS = 100'000;

}  // namespace vendaro::core
