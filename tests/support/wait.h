#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vendaro::testing {

// Waits until `done` holds, trying every `step`, for at most `limit`: a bound on a wait for a
// condition, never a timing check. True when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace vendaro::testing
