#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <tl/expected.hpp>

namespace vendaro::core {

// Threads that run on their own (nobody waits for them when they start) but still have an
// owner that joins them: finished ones whenever it reaps, the rest when it waits or goes. Each
// thread must end by itself in bounded time (its blocking calls have deadlines); the group must
// not be destroyed on one of its own threads.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { join_all(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `body` on a thread of the group; throws std::system_error as std::thread does.
  void spawn(std::function<void()> body);
  // The same through `start`, which makes the thread (a named one, or in tests one that fails
  // to start); its error is returned and nothing is added.
  using Starter = std::function<tl::expected<std::thread, std::string>(std::function<void()> body)>;
  tl::expected<void, std::string> spawn_with(const Starter& start, std::function<void()> body);
  // Joins the threads that have ended; never waits for one that runs.
  void reap();
  // Waits up to `limit` for every thread to end and joins the ended ones; true when none is left.
  bool wait_all(std::chrono::milliseconds limit);
  // Joins every thread.
  void join_all();
  // Threads started and not yet ended.
  std::size_t running() const;
  // Threads held: running, or ended and not yet joined.
  std::size_t size() const;

 private:
  struct Member {
    std::thread thread;
    bool ended = false;
  };
  void join_ended(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::list<Member> members_;
  std::size_t running_ = 0;
};

}  // namespace vendaro::core
