#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "input/control/link_queue.h"

namespace vendaro::input {
namespace {

using namespace std::chrono_literals;
using Status = LinkQueue::Receiver::Status;

InputMessage key(int n) {
  return InputMessage::Key{static_cast<std::uint16_t>(n), true};
}

int key_of(const InputMessage& m) {
  return m.get_if<InputMessage::Key>()->code;
}

// What reached "the link": keys sent directly by pushers and keys the receiver popped, in the
// order they went out.
struct Wire {
  std::mutex mu;
  std::vector<int> keys;
  std::atomic<int> direct{0};
  void put(int k) {
    std::lock_guard l(mu);
    keys.push_back(k);
  }
};

TEST(LinkQueueDirect, KeysSentDirectlyOrQueuedLeaveInTheOrderEachThreadPushedThem) {
  Wire wire;
  std::atomic<int> tries{0};
  // Every third try is refused, so some keys queue behind or ahead of direct ones.
  auto [tx, rx] = LinkQueue::make([&](const InputMessage& m) -> tl::expected<bool, std::string> {
    if (++tries % 3 == 0) {
      std::this_thread::sleep_for(100us);  // room for the other pusher to queue meanwhile
      return false;
    }
    wire.put(key_of(m));
    ++wire.direct;
    return true;
  });
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    InputMessage m;
    for (;;) {
      auto s = rx.pop(m, 20ms);
      if (s == Status::closed) break;
      if (s == Status::message) wire.put(key_of(m));
    }
  });
  constexpr int PER_THREAD = 300;
  auto pusher = [&](int base) {
    for (int i = 0; i < PER_THREAD; ++i) {
      ASSERT_TRUE(tx.push(key(base + i)));
      if (i % 8 == 0) std::this_thread::sleep_for(200us);
    }
  };
  std::thread p1(pusher, 0), p2(pusher, 1000);
  p1.join();
  p2.join();
  { auto gone = std::move(tx); }
  receiver.join();

  ASSERT_EQ(wire.keys.size(), 2u * PER_THREAD);
  int next[2] = {0, 1000};
  for (int k : wire.keys) {
    int& expected = next[k >= 1000 ? 1 : 0];
    ASSERT_EQ(k, expected) << "out of order";
    ++expected;
  }
  EXPECT_GT(wire.direct.load(), 0) << "no key was ever sent on the pushing thread";
  EXPECT_GT(tries.load(), wire.direct.load());
}

TEST(LinkQueueDirect, AFailedDirectSendEndsTheReceiverWithItsError) {
  std::atomic<int> tries{0};
  auto [tx, rx] = LinkQueue::make([&](const InputMessage&) -> tl::expected<bool, std::string> {
    ++tries;
    return tl::unexpected(std::string("Send: Broken pipe"));
  });
  std::atomic<bool> failed{false};
  std::string failure;
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    InputMessage m;
    for (;;) {
      auto s = rx.pop(m, 10ms);
      if (s == Status::failed) {
        failure = rx.failure();
        failed = true;
        return;
      }
      if (s == Status::closed) return;
    }
  });
  // Keys may queue until the receiver waits; the first direct try fails the queue.
  for (int i = 0; i < 2000 && !failed; ++i) {
    tx.push(key(i));
    std::this_thread::sleep_for(1ms);
  }
  receiver.join();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failure, "Send: Broken pipe");
  EXPECT_EQ(tries.load(), 1) << "a failed link was tried again";
}

TEST(LinkQueueDirect, TheReceiverNeitherPopsNorGoesAwayDuringADirectSend) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto [tx, rx] = LinkQueue::make([&](const InputMessage&) -> tl::expected<bool, std::string> {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return true;
  });
  std::atomic<int> pops{0};
  std::atomic<bool> stop{false}, receiver_gone{false};
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    InputMessage m;
    while (!stop) {
      rx.pop(m, 5ms);
      ++pops;
    }
    { auto gone = std::move(rx); }
    receiver_gone = true;
  });
  std::thread pusher([&, tx] {
    for (;;) {
      {
        std::lock_guard l(mu);
        if (entered) return;
      }
      tx.push(key(1));
      std::this_thread::sleep_for(1ms);
    }
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }
  // The push that entered is still inside the direct send, on the pusher's thread.
  stop = true;
  int before = pops;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pops.load(), before) << "the receiver ran during a direct send";
  EXPECT_FALSE(receiver_gone);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  pusher.join();
  receiver.join();
  EXPECT_TRUE(receiver_gone);
  EXPECT_FALSE(tx.push(key(2))) << "a push succeeded with the receiver gone";
}

}  // namespace
}  // namespace vendaro::input
