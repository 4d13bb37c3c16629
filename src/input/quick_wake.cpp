#include "input/quick_wake.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vendaro::input {
namespace {

// The kernel's struct sched_attr (the C library offers no wrapper).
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

// The shortest slice the kernel accepts.
constexpr std::uint64_t QUICK_SLICE_NS = 100'000;

}  // namespace

void ask_for_quick_wakes() {
#ifdef SYS_sched_setattr
  if (sched_getscheduler(0) != SCHED_OTHER) return;  // a real-time or batch choice stays
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;
  attr.sched_runtime = QUICK_SLICE_NS;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

}  // namespace vendaro::input
