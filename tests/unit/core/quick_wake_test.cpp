#include "core/quick_wake.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace vendaro::core {
namespace {

// A thread that was made nicer stays as nice (a reset to 0 would be refused without privilege,
// or would raise a thread someone lowered) and keeps its ordinary policy.
TEST(QuickWakes, KeepTheThreadsNiceValueAndPolicy) {
  for (int nice : {0, 7}) {
    SCOPED_TRACE(nice);
    std::thread([nice] {
      ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice), 0);
      ask_for_quick_wakes();
      errno = 0;
      EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), nice);
      EXPECT_EQ(errno, 0);
      EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
#ifdef SYS_sched_getattr
      SchedAttr attr{};
      if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0 && attr.sched_runtime != 0) {
        EXPECT_EQ(attr.sched_runtime, QUICK_SLICE_NS);  // kernels that take a slice hint
      }
#endif
    }).join();
  }
}

}  // namespace
}  // namespace vendaro::core
