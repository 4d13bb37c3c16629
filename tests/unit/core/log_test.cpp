#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "unit/helpers/log_capture.h"

namespace vendaro::core {
namespace {

TEST(LogScope, ReadsModulesAsTheFilterDoes) {
  struct Case {
    const char* logger;
    const char* module;
    LogScope scope;
    bool in;
  };
  for (const auto& c : std::vector<Case>{
           {"vendaro_lib::audio", "vendaro_lib::audio", LogScope::module_and_below, true},
           {"vendaro_lib::audio::sender", "vendaro_lib::audio", LogScope::module_and_below, true},
           {"vendaro_lib::audiox", "vendaro_lib::audio", LogScope::module_and_below, false},
           {"vendaro_lib", "vendaro_lib::audio", LogScope::module_and_below, false},
           {"anything", "", LogScope::module_and_below, true},
           {"vendaro_lib", "vendaro_lib", LogScope::module_only, true},
           {"vendaro_lib::audio", "vendaro_lib", LogScope::module_only, false},
       }) {
    EXPECT_EQ(in_log_scope(c.logger, c.module, c.scope), c.in) << c.logger << " in " << c.module;
  }
}

TEST(LogLevelHold, OverlappingHoldsEachRestoreOnlyTheirOwn) {
  const std::string name = "vendaro_lib::log_test::holds";
  auto log = logger(name);
  const auto before = log->level();
  if (before <= spdlog::level::debug) GTEST_SKIP() << "VENDARO_LOG already lets debug through";
  auto wide = hold_log_level("vendaro_lib::log_test", spdlog::level::debug);
  EXPECT_EQ(log->level(), spdlog::level::debug);
  auto narrow = hold_log_level(name, spdlog::level::trace, LogScope::module_only);
  EXPECT_EQ(log->level(), spdlog::level::trace);
  reload_log_filter();
  EXPECT_EQ(log->level(), spdlog::level::trace) << "holds outlive a filter reload";
  drop_log_level(wide);
  EXPECT_EQ(log->level(), spdlog::level::trace);
  drop_log_level(narrow);
  EXPECT_EQ(log->level(), before);
}

TEST(LogLevelHold, CoversLoggersMadeLater) {
  auto hold = hold_log_level("vendaro_lib::log_test::later", spdlog::level::info);
  auto log = logger("vendaro_lib::log_test::later::one");
  EXPECT_LE(log->level(), spdlog::level::info);
  drop_log_level(hold);
  EXPECT_EQ(log->level(), logger("vendaro_lib::log_test::unheld")->level());
}

TEST(LogCapture, SeesItsModuleOnlyWhileAttached) {
  auto inside = logger("vendaro_lib::log_test::capture::inner");
  auto outside = logger("vendaro_lib::log_test::other");
  {
    testing::LogCapture logs("vendaro_lib::log_test::capture");
    inside->debug("[TEST] kept");
    outside->error("[TEST] elsewhere");
    EXPECT_EQ(logs.records(),
              (std::vector<testing::LogRecord>{
                  {spdlog::level::debug, "vendaro_lib::log_test::capture::inner", "[TEST] kept"}}));
  }
  EXPECT_EQ(inside->level(), outside->level()) << "the level is given back";
}

TEST(LogCapture, AttachesAndDetachesWhileAnotherThreadLogs) {
  auto log = logger("vendaro_lib::log_test::busy");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) log->debug("[TEST] tick {}", i);
    done = true;
  });
  while (!done) {
    testing::LogCapture logs("vendaro_lib::log_test::busy");
    for (const auto& r : logs.records()) EXPECT_EQ(r.text.rfind("[TEST] tick ", 0), 0u);
  }
  writer.join();
}

}  // namespace
}  // namespace vendaro::core
