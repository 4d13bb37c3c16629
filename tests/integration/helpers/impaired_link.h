#pragma once

// Loss and jitter between the two namespaces of a NetnsPair when the kernel has no netem: the
// traffic between 10.77.0.1 and 10.77.0.2 is routed through a TUN device in each namespace, and a
// thread of the test moves the packets from one to the other, dropping and delaying those from a
// to b as `tc netem delay <delay> <jitter> loss <loss>` would (uniform jitter, so packets may
// reorder). Packets from b to a pass unchanged. Destroying it restores the veth path.

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "helpers/netns.h"

namespace vendaro::test {

struct Impairment {
  double loss = 0.05;
  std::chrono::microseconds delay{10'000};
  std::chrono::microseconds jitter{10'000};
};

class ImpairedLink {
 public:
  static tl::expected<std::unique_ptr<ImpairedLink>, std::string> create(const NetnsPair& pair,
                                                                         Impairment impairment);
  ~ImpairedLink();
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  ImpairedLink() = default;
  void run();

  const NetnsPair* pair_ = nullptr;
  Impairment impairment_;
  int tun_a_ = -1;
  int tun_b_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace vendaro::test
