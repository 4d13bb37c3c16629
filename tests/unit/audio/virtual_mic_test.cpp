#include "audio/endpoints/virtual_mic.h"

#include <gtest/gtest.h>

#include "unit/helpers/log_capture.h"

namespace vendaro::audio {
namespace {

using testing::LogCapture;
using testing::LogLine;

constexpr std::string_view STATUS_JSON =
    R"j({"is_active":false,"sink_name":null,"source_name":null,)j"
    R"j("display_name":"Vendaro Virtual Microphone (not supported)","is_default":false})j";

TEST(VirtualMic, StatusIsFixedWhateverWasCalledBefore) {
  VirtualMicState state;
  EXPECT_EQ(state.status().encode_json(), STATUS_JSON);
  EXPECT_FALSE(state.create());
  state.destroy();
  EXPECT_FALSE(state.set_as_default());
  EXPECT_EQ(state.status().encode_json(), STATUS_JSON);
  // The status never consults the flag.
  state.active_flag()->store(true);
  EXPECT_EQ(state.status().encode_json(), STATUS_JSON);
}

TEST(VirtualMic, CreateFailsEveryTimeAndDestroyClearsTheFlag) {
  VirtualMicState state;
  for (int i = 0; i < 2; ++i) {
    auto r = state.create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Virtual microphone is not supported on this platform or build");
    EXPECT_FALSE(state.active());
  }
  state.active_flag()->store(true);
  state.destroy();
  EXPECT_FALSE(state.active());
  state.destroy();
  EXPECT_FALSE(state.active());
}

TEST(VirtualMic, SetAsDefaultAndDeviceId) {
  VirtualMicState state;
  EXPECT_EQ(state.set_as_default().error(),
            "Setting default input device is not supported on this platform");
  EXPECT_EQ(state.device_id(), std::nullopt);
}

TEST(VirtualMic, StatusJsonWritesNamesWhenPresent) {
  VirtualMicStatus s{true, "sink \"x\"", std::nullopt, "Mic", true};
  EXPECT_EQ(s.encode_json(), R"({"is_active":true,"sink_name":"sink \"x\"","source_name":null,)"
                             R"("display_name":"Mic","is_default":true})");
}

TEST(VirtualMic, StartupWarnsOnceUnderTheBareTarget) {
  LogCapture log("vendaro_lib", core::LogScope::module_only);
  core::Guarded<VirtualMicState> state;
  virtual_mic_startup_thread(state);
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{{spdlog::level::warn,
                                   "[APP] Failed to create virtual microphone: Virtual microphone "
                                   "is not supported on this platform or build"}}));
  auto guard = state.lock();
  ASSERT_TRUE(guard) << "the lock is released";
  EXPECT_FALSE((*guard)->active());
}

TEST(VirtualMic, StartupWithPoisonedLockEndsSilently) {
  LogCapture log("vendaro_lib", core::LogScope::module_only);
  core::Guarded<VirtualMicState> state;
  state.poison();
  virtual_mic_startup_thread(state);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace vendaro::audio
