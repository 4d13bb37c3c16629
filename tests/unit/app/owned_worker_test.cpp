#include "app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace vendaro::app {
namespace {

using namespace std::chrono_literals;

TEST(OwnedWorker, StartsWithoutWaitingAndIsJoinedWhenItEnds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> done{false};
  {
    OwnedWorker worker(1ms);
    worker.start([released, &done] {
      released.wait();
      done = true;
    });
    EXPECT_FALSE(done) << "start returns while the work still waits";
    release.set_value();
  }  // past its bound by then or not, the work is waited for
  EXPECT_TRUE(done);
}

TEST(OwnedWorker, JoinWithoutWorkAndRestartAreFine) {
  OwnedWorker worker;
  worker.join();
  int runs = 0;
  worker.start([&runs] { ++runs; });
  worker.start([&runs] { ++runs; });  // joins the first one before starting again
  worker.join();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vendaro::app
