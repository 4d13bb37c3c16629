#include "core/thread_group.h"

#include <utility>
#include <vector>

namespace vendaro::core {

void ThreadGroup::spawn(std::function<void()> body) {
  auto started = spawn_with(
      [](std::function<void()> run) -> tl::expected<std::thread, std::string> {
        return std::thread(std::move(run));
      },
      std::move(body));
  (void)started;  // std::thread throws rather than returning an error
}

tl::expected<void, std::string> ThreadGroup::spawn_with(const Starter& start,
                                                        std::function<void()> body) {
  std::lock_guard lock(mutex_);
  auto& member = members_.emplace_back();
  auto it = std::prev(members_.end());
  tl::expected<std::thread, std::string> made;
  try {
    made = start([this, it, body = std::move(body)] {
      // The member is marked ended even when the body throws: the thread still ends.
      struct Ended {
        ThreadGroup& group;
        std::list<Member>::iterator it;
        ~Ended() {
          std::lock_guard l(group.mutex_);
          it->ended = true;
          --group.running_;
          group.ended_cv_.notify_all();
        }
      } ended{*this, it};
      body();
    });
  } catch (...) {
    members_.erase(it);
    throw;
  }
  if (!made) {
    members_.erase(it);
    return tl::unexpected(std::move(made.error()));
  }
  member.thread = std::move(*made);
  ++running_;
  return {};
}

void ThreadGroup::join_ended(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (auto it = members_.begin(); it != members_.end();) {
    if (it->ended) {
      done.push_back(std::move(it->thread));
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void ThreadGroup::reap() {
  std::unique_lock lock(mutex_);
  join_ended(lock);
}

bool ThreadGroup::wait_all(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const bool all = ended_cv_.wait_for(lock, limit, [this] { return running_ == 0; });
  join_ended(lock);
  return all;
}

void ThreadGroup::join_all() {
  std::unique_lock lock(mutex_);
  ended_cv_.wait(lock, [this] { return running_ == 0; });
  join_ended(lock);
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t ThreadGroup::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

}  // namespace vendaro::core
