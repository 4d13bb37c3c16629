#include "shell/request_queue.h"

#include "core/thread_name.h"

namespace vendaro::shell {

RequestQueue::RequestQueue() : thread_([this] { loop(); }) {}

void RequestQueue::push(Request request, Handler handle) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      request.reply.err("The application is shutting down");
      return;
    }
    jobs_.emplace_back(std::move(request), std::move(handle));
  }
  cv_.notify_one();
}

void RequestQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RequestQueue::loop() {
  core::set_thread_name("ipc-dispatch");
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    auto [request, handle] = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    handle(request);
    lock.lock();
  }
}

}  // namespace vendaro::shell
