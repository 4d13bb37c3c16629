#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vendaro::core {

// Runs blocking work (device opening, joins, socket binds) off the threads that deliver
// commands. Threads are added on demand up to `max_threads`, so a job that waits for seconds
// does not hold back the others; a thread stays for later jobs once it has started.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`, which receives its task number. Jobs must not throw: use run_task.
  void spawn(std::function<void(std::uint64_t task)> job);

  // Waits until every queued and running job has ended (tests, orderly exit).
  void drain();

 private:
  void worker();
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_cv_;
  std::deque<std::pair<std::uint64_t, std::function<void(std::uint64_t)>>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::uint64_t next_task_ = 1;
  bool stopping_ = false;
};

// The fault text of a job that threw: "task {} panicked with message {}" (the message quoted and
// escaped) or "task {} panicked" for an exception without a message.
std::string panic_text(std::uint64_t task, std::exception_ptr fault);

}  // namespace vendaro::core
