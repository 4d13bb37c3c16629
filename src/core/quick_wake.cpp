#include "core/quick_wake.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vendaro::core {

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

}  // namespace vendaro::core
