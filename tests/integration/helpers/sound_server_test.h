#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "helpers/pulse_server.h"

namespace vendaro::test {

// A suite run once on each sound server, with sinks "a" (SinkA) and "b" (SinkB). An instance
// whose server is not installed is skipped; a subclass that overrides SetUp calls this one first
// and returns when it skipped or failed.
class SoundServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (auto why = PulseServer::unavailable(GetParam())) GTEST_SKIP() << *why;
    auto s = PulseServer::start(GetParam(), {{"a", "SinkA"}, {"b", "SinkB"}});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }

  std::unique_ptr<PulseServer> server_;
};

inline const auto EVERY_SOUND_SERVER =
    ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire);

inline std::string sound_server_name(const ::testing::TestParamInfo<ServerKind>& info) {
  return std::string(to_string(info.param));
}

}  // namespace vendaro::test
