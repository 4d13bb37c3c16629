#include "core/process_stat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vendaro::core {
namespace {

TEST(StatStartTicks, ReadsFieldTwentyTwoAfterTheCommandName) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123456 19 20";
  struct Case {
    std::string line;
    std::optional<unsigned long long> ticks;
  };
  const std::vector<Case> cases = {
      {"42 (vendaro)" + tail, 123456},
      {"42 (a b) (c))" + tail, 123456},  // a command name with spaces and parentheses
      {"42 (vendaro) S 1 2 3", std::nullopt},
      {"42 vendaro" + tail, std::nullopt},
      {"42 (vendaro) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stat_start_ticks(c.line), c.ticks) << c.line;
}

TEST(ProcessAge, IsKnownForThisProcess) {
  EXPECT_GE(process_age_ms(), 0);
}

}  // namespace
}  // namespace vendaro::core
