#pragma once

#include <tl/expected.hpp>

#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace vendaro::core {

inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

// A mutex over a value that is poisoned for good when a guard is released while an exception
// unwinds through it: the data may be half-changed, so later users are told instead of served.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }

    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; a poisoned lock is released at once and answers POISONED_LOCK_TEXT.
  tl::expected<Guard, std::string> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return tl::unexpected(std::string(POISONED_LOCK_TEXT));
    }
    return Guard(this);
  }

  bool is_poisoned() const {
    std::lock_guard l(mutex_);
    return poisoned_;
  }

  // For tests and fault handling of our own: marks the lock as a failed holder would.
  void poison() {
    std::lock_guard l(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace vendaro::core
