#include "shell/bridge.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vendaro::shell {
namespace {

TEST(BridgeRouting, PluginCommandsAreCheckedOwnCommandsAreNot) {
  auto context = config::build_app_context(nullptr);
  struct Case {
    const char* name;
    const char* window;
    Route route;
  } cases[] = {
      {"get_platform_info", "main", Route::Dispatcher},
      {"no_such_command", "main", Route::Dispatcher},
      {"start_sender", "other", Route::Dispatcher},
      {"plugin:autostart|is_enabled", "main", Route::Autostart},
      {"plugin:autostart|enable", "main", Route::Autostart},
      {"plugin:autostart|disable", "main", Route::Autostart},
      {"plugin:autostart|enable", "other", Route::Refused},
      {"plugin:window|close", "main", Route::Refused},
      {"plugin:autostart|remove", "main", Route::Refused},
      {"plugin:", "main", Route::Refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_command(context, c.name, c.window), c.route) << c.name;
}

TEST(BridgePayload, ParsesJsonAndReportsBadText) {
  auto p = parse_payload(R"({"id":"tx-1","volume":0.5})");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->json);
  EXPECT_EQ(p->json->find("id")->str, "tx-1");
  EXPECT_TRUE(parse_payload("null"));
  EXPECT_FALSE(parse_payload("{"));
  EXPECT_FALSE(parse_payload(R"({"a":1} x)"));
}

TEST(BridgeScript, DefinesTheBridgeWithTheToken) {
  auto script = bridge_script("0123abcd");
  EXPECT_NE(script.find("const token = \"0123abcd\""), std::string::npos);
  EXPECT_NE(script.find("__VENDARO_BRIDGE__"), std::string::npos);
  EXPECT_NE(script.find("handlers[\"vendaro\"]"), std::string::npos);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos);
}

TEST(AutostartCommands, AnswerThroughTheReply) {
  vendaro::testing::TempDir tmp("vendaro-bridge");
  ASSERT_FALSE(tmp.path().empty());
  Autostart autostart("dev.lanlink.vendaro", "Vendaro", {"--minimized"}, tmp.path(),
                      "/usr/bin/vendaro");
  auto call = [&](std::string_view name) {
    std::string answer;
    Request r{std::string(name), Payload::from_json({}),
              Reply([&](bool ok, std::string body) { answer = (ok ? "ok " : "err ") + body; })};
    run_autostart_command(autostart, r);
    return answer;
  };
  EXPECT_EQ(call(AUTOSTART_IS_ENABLED), "ok false");
  EXPECT_EQ(call(AUTOSTART_ENABLE), "ok null");
  EXPECT_EQ(call(AUTOSTART_IS_ENABLED), "ok true");
  EXPECT_EQ(call(AUTOSTART_DISABLE), "ok null");
  EXPECT_EQ(call(AUTOSTART_IS_ENABLED), "ok false");
  EXPECT_EQ(call("plugin:autostart|other"), "err Command plugin:autostart|other not found");
}

}  // namespace
}  // namespace vendaro::shell
