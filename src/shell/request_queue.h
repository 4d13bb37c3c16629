#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/shell.h"

namespace vendaro::shell {

// The shells' dispatcher thread ("ipc-dispatch"): runs queued requests one at a time in arrival
// order, each with the handler it was queued with. Stopping runs what was queued before, then
// ends the thread; a request queued after that is failed with "The application is shutting
// down".
class RequestQueue {
 public:
  using Handler = std::function<void(Request&)>;

  RequestQueue();
  ~RequestQueue() { stop(); }
  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Any thread.
  void push(Request request, Handler handle);
  // Waits for the thread to end; any number of times, from any thread but the dispatcher's.
  void stop();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<Request, Handler>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vendaro::shell
