#include "core/blocking_pool.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/json.h"
#include "core/thread_name.h"

namespace vendaro::core {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void BlockingPool::spawn(std::function<void(std::uint64_t)> job) {
  std::lock_guard lock(mutex_);
  queue_.emplace_back(next_task_++, std::move(job));
  // An idle worker counts until it has woken and taken a job, so jobs queued together get a
  // thread each rather than waiting on one worker in turn.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker(); });
  }
  wake_.notify_one();
}

void BlockingPool::drain() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void BlockingPool::worker() {
  set_thread_name("blocking-pool");
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      wake_.wait(lock);
      --idle_;
    }
    if (queue_.empty()) return;
    auto [task, job] = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job(task);
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

std::string panic_text(std::uint64_t task, std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return "task " + std::to_string(task) + " panicked with message " +
           json::quote_string(e.what());
  } catch (const std::string& s) {
    return "task " + std::to_string(task) + " panicked with message " + json::quote_string(s);
  } catch (const char* s) {
    return "task " + std::to_string(task) + " panicked with message " + json::quote_string(s);
  } catch (...) {
    return "task " + std::to_string(task) + " panicked";
  }
}

}  // namespace vendaro::core
