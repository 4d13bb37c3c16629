#include "input/settings/store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vendaro::input {
namespace {

// Changes made close together on several threads (a pairing approved, a fingerprint learnt, a
// command): once they are all made, input.json holds what memory holds, whatever order their
// saves ran in.
TEST(InputSettingsStore, TheFileEndsWithTheLatestOfConcurrentChanges) {
  testing::TempDir dir;
  InputSettingsStore store(dir.path(), InputSettings{});
  constexpr int ROUNDS = 100, THREADS = 8;
  int stale_rounds = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&store, round, t] {
        if (t % 2 == 0) {
          store.add_trusted_host({"fp-" + std::to_string(round) + "-" + std::to_string(t), "H"});
        } else {
          store.update([&](InputSettings& s) {
            s.pointer_speed = 0.1f + static_cast<float>((round * THREADS + t) % 40) / 10.0f;
            s.remove_trusted_hosts_by_fingerprint("fp-" + std::to_string(round - 1) + "-" +
                                                  std::to_string(t - 1));
          });
        }
      });
    }
    for (auto& th : threads) th.join();
    if (InputSettings::load(dir.path()).serialize() != store.snapshot().serialize()) {
      ++stale_rounds;
    }
  }
  EXPECT_EQ(stale_rounds, 0) << "rounds whose file was older than memory";
}

}  // namespace
}  // namespace vendaro::input
