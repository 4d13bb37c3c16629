#include "core/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/wait.h"

namespace vendaro::core {
namespace {

using namespace std::chrono_literals;

// A pool whose one thread has run a job and waits idle for the next.
std::unique_ptr<BlockingPool> warm_pool(std::size_t max_threads) {
  auto pool = std::make_unique<BlockingPool>(max_threads);
  pool->spawn([](std::uint64_t) {});
  pool->drain();
  return pool;
}

// Jobs that each wait until all of them have started: they end only when they ran side by side.
TEST(BlockingPool, JobsQueuedTogetherRunAtOnce) {
  for (const std::size_t jobs : {2u, 5u}) {
    SCOPED_TRACE(jobs);
    auto pool = warm_pool(8);
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t started = 0;
    std::atomic<std::size_t> met{0};
    for (std::size_t i = 0; i < jobs; ++i) {
      pool->spawn([&](std::uint64_t) {
        std::unique_lock lock(mutex);
        ++started;
        cv.notify_all();
        if (cv.wait_for(lock, 10s, [&] { return started == jobs; })) ++met;
      });
    }
    pool->drain();
    EXPECT_EQ(met.load(), jobs);
  }
}

TEST(BlockingPool, AQuickJobBesideABlockedOneRunsAtOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto pool = warm_pool(8);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> quick_done{false};
    pool->spawn([released](std::uint64_t) { released.wait(); });
    pool->spawn([&](std::uint64_t) { quick_done = true; });
    const bool ran = vendaro::testing::eventually([&] { return quick_done.load(); }, 10s);
    release.set_value();
    pool->drain();
    ASSERT_TRUE(ran) << "the quick job waited for the blocked one";
  }
}

TEST(BlockingPool, BeyondItsLimitJobsWaitForAThread) {
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> second_ran{false};
  pool.spawn([released](std::uint64_t) { released.wait(); });
  pool.spawn([&](std::uint64_t) { second_ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_ran.load());
  release.set_value();
  pool.drain();
  EXPECT_TRUE(second_ran.load());
}

}  // namespace
}  // namespace vendaro::core
