#include "input/control/link_queue.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace vendaro::input {

struct LinkQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  // A ring that doubles when full and never shrinks: a steady stream allocates nothing.
  std::vector<InputMessage> ring = std::vector<InputMessage>(64);
  std::size_t head = 0, size = 0;
  std::size_t senders = 0;
  bool receiver = true;
  DirectSend direct;
  // The receiver is inside pop, waiting; only then may a push send directly.
  bool receiver_waiting = false;
  // A push is sending directly, outside the lock.
  bool direct_sending = false;
  // The receiver's wait has timed out and it waits for the direct send to end.
  bool receiver_waits_for_direct = false;
  std::optional<std::string> failure;

  void grow_if_full() {
    if (size < ring.size()) return;
    std::vector<InputMessage> bigger(ring.size() * 2);
    for (std::size_t i = 0; i < size; ++i) bigger[i] = std::move(ring[(head + i) % ring.size()]);
    ring = std::move(bigger);
    head = 0;
  }
};

LinkQueue::Sender::Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
  std::lock_guard l(s_->mu);
  ++s_->senders;
}
LinkQueue::Sender::Sender(const Sender& o) : s_(o.s_) {
  if (!s_) return;
  std::lock_guard l(s_->mu);
  ++s_->senders;
}
LinkQueue::Sender& LinkQueue::Sender::operator=(const Sender& o) {
  if (this == &o) return *this;
  drop();
  s_ = o.s_;
  if (s_) {
    std::lock_guard l(s_->mu);
    ++s_->senders;
  }
  return *this;
}
LinkQueue::Sender& LinkQueue::Sender::operator=(Sender&& o) noexcept {
  if (this == &o) return *this;
  drop();
  s_ = std::move(o.s_);
  return *this;
}
LinkQueue::Sender::~Sender() {
  drop();
}

void LinkQueue::Sender::drop() {
  if (!s_) return;
  bool last;
  {
    std::lock_guard l(s_->mu);
    last = --s_->senders == 0;
  }
  if (last) s_->cv.notify_all();
  s_.reset();
}

bool LinkQueue::Sender::push(InputMessage msg) const {
  if (!s_) return false;
  State& s = *s_;
  std::unique_lock l(s.mu);
  if (!s.receiver) return false;
  if (s.direct && s.receiver_waiting && s.size == 0 && !s.direct_sending && !s.failure) {
    s.direct_sending = true;
    l.unlock();
    auto sent = s.direct(msg);
    l.lock();
    s.direct_sending = false;
    bool wake = s.size > 0 || s.receiver_waits_for_direct;
    if (!sent) s.failure = std::move(sent.error());
    if (!sent || *sent) {
      l.unlock();
      if (wake || !sent) s.cv.notify_all();
      return true;
    }
    // Refused: it queues, like pushes made meanwhile, whose order against it was never fixed.
  }
  s.grow_if_full();
  s.ring[(s.head + s.size) % s.ring.size()] = std::move(msg);
  ++s.size;
  l.unlock();
  s.cv.notify_one();
  return true;
}

LinkQueue::Receiver::~Receiver() {
  if (!s_) return;
  // The direct sender holds the connection; it goes outside the lock.
  DirectSend direct;
  std::unique_lock l(s_->mu);
  s_->receiver = false;
  s_->receiver_waits_for_direct = true;
  s_->cv.wait(l, [&] { return !s_->direct_sending; });
  direct = std::exchange(s_->direct, nullptr);
  l.unlock();
}

LinkQueue::Receiver::Status LinkQueue::Receiver::pop(InputMessage& out,
                                                     std::chrono::milliseconds wait) {
  State& s = *s_;
  std::unique_lock l(s.mu);
  s.receiver_waiting = true;
  bool ready = s.cv.wait_for(
      l, wait, [&] { return !s.direct_sending && (s.size > 0 || s.senders == 0 || s.failure); });
  if (!ready && s.direct_sending) {
    s.receiver_waits_for_direct = true;
    s.cv.wait(l, [&] { return !s.direct_sending; });
    s.receiver_waits_for_direct = false;
  }
  s.receiver_waiting = false;
  if (s.failure) return Status::failed;
  if (s.size > 0) {
    out = std::move(s.ring[s.head]);
    s.head = (s.head + 1) % s.ring.size();
    --s.size;
    return Status::message;
  }
  if (s.senders == 0) return Status::closed;
  return Status::timeout;
}

std::string LinkQueue::Receiver::failure() const {
  std::lock_guard l(s_->mu);
  return s_->failure.value_or(std::string());
}

std::pair<LinkQueue::Sender, LinkQueue::Receiver> LinkQueue::make(DirectSend direct) {
  auto s = std::make_shared<State>();
  s->direct = std::move(direct);
  return {Sender(s), Receiver(s)};
}

}  // namespace vendaro::input
