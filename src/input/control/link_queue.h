#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "input/wire/protocol.h"

// The queue of messages bound for one target's link: the controlling side pushes, the link's
// worker pops and writes them.
namespace vendaro::input {

// An unbounded first-in first-out queue of messages: any number of senders, one receiver.
// Pushing never blocks on the receiver and does not allocate once the ring has grown to the
// backlog it needs.
//
// A queue may be given a direct sender: while the receiver sleeps with nothing queued, a push
// hands its message to it on the pushing thread, so a key does not wait for the receiver to be
// woken and run. Order is kept: nothing is sent directly while anything is queued or the
// receiver is awake, and the receiver does not take the next message during a direct send.
class LinkQueue {
 public:
  struct State;
  // Answers true once sent, false to have the message queued instead, or the error that ended
  // the connection (the receiver is then told, and the message is lost with the link).
  using DirectSend = std::function<tl::expected<bool, std::string>(const InputMessage&)>;
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s);
    Sender(const Sender& o);
    Sender& operator=(const Sender& o);
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    ~Sender();
    // False when the receiving end is gone (the message is dropped).
    bool push(InputMessage msg) const;

   private:
    void drop();
    std::shared_ptr<State> s_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    // Waits for a direct send under way and drops the direct sender.
    ~Receiver();
    enum class Status { message, timeout, closed, failed };
    // Waits at most `wait` for the next message; `closed` once no sender is left and the queue
    // is empty; `failed` once a direct send has failed (see failure()). It never returns while a
    // direct send is under way, so the caller may write to the link itself until it pops again.
    Status pop(InputMessage& out, std::chrono::milliseconds wait);
    // The error of the failed direct send.
    std::string failure() const;

   private:
    std::shared_ptr<State> s_;
  };
  static std::pair<Sender, Receiver> make(DirectSend direct = {});
};

}  // namespace vendaro::input
