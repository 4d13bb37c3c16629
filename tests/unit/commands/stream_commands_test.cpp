#include <gtest/gtest.h>

#include <future>

#include "app/lifecycle.h"
#include "commands/bodies.h"
#include "commands/dispatcher.h"
#include "support/temp_dir.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::commands {
namespace {

struct Answer {
  bool ok;
  std::string body;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "err ") << a.body;
}

Answer ok(std::string body) {
  return {true, std::move(body)};
}
Answer err(std::string body) {
  return {false, core::json::quote_string(body)};
}

class StreamCommands : public ::testing::Test {
 protected:
  Answer invoke(const std::string& name, const std::string& args = "{}") {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    shell::Request request{name, shell::Payload::from_json(*core::json::parse(args)),
                           shell::Reply([&](bool success, std::string body) {
                             promise.set_value({success, std::move(body)});
                           })};
    EXPECT_TRUE(handle_invoke(*app_, request)) << name;
    auto a = future.get();
    // Errors come back as the text itself; quote them so both kinds compare as JSON.
    if (!a.ok) a.body = core::json::quote_string(a.body);
    return a;
  }
  std::string add(const std::string& args = "{}") {
    auto a = invoke("add_receiver", args);
    EXPECT_TRUE(a.ok) << a.body;
    auto v = core::json::parse(a.body);
    for (const auto& [k, val] : v->members)
      if (k == "id") return val.str;
    return {};
  }

  static discovery::DiscoveryOptions no_lan() {
    discovery::DiscoveryOptions o;
    o.pick_address = [] { return std::optional<discovery::Ipv4Address>(); };
    o.hostname = "test-host";
    return o;
  }
  testing::ConfigHome home_;
  std::unique_ptr<app::App> app_ = app::make_app({"vendaro"}, no_lan());
};

TEST_F(StreamCommands, AddReceiverDeviceIdForms) {
  struct Case {
    const char* args;
    const char* device_json;
  };
  for (const Case& c : {Case{"{}", "null"}, Case{R"({"deviceId": null})", "null"},
                        Case{R"({"deviceId": ""})", R"("")"},
                        Case{R"({"deviceId": "output:HDMI"})", R"("output:HDMI")"}}) {
    auto a = invoke("add_receiver", c.args);
    ASSERT_TRUE(a.ok) << a.body;
    EXPECT_NE(a.body.find(std::string(R"("output_device_id":)") + c.device_json +
                          R"(,"auto_start":false,"volume":1.0,"running":false,)"
                          R"("inbound_sessions":0,"inbound_streams":[],"latency_ms":0})"),
              std::string::npos)
        << a.body;
  }
  EXPECT_EQ(invoke("add_receiver", R"({"deviceId": 5})"),
            err("invalid args `deviceId` for command `add_receiver`: invalid type: integer `5`, "
                "expected a string"));
}

TEST_F(StreamCommands, ReceiverCommandsAndTheirErrors) {
  const auto id = add();
  auto updated = invoke("update_receiver", R"({"config": {"id": ")" + id + R"(", "volume": 7}})");
  EXPECT_EQ(updated, ok(R"({"id":")" + id +
                        R"(","label":"Receiver","output_device_id":null,"auto_start":false,)"
                        R"("volume":1.5,"running":false,"inbound_sessions":0,)"
                        R"("inbound_streams":[],"latency_ms":0})"))
      << "missing keys take the defaults; the volume is clamped";
  auto by_array =
      invoke("update_receiver", R"({"config": [")" + id + R"(", "Desk", null, true, 0.5]})");
  EXPECT_EQ(
      by_array.body.rfind(R"({"id":")" + id + R"(","label":"Desk","output_device_id":null,)", 0),
      0u)
      << by_array.body;
  EXPECT_EQ(invoke("update_receiver", R"({"config": {"id": "rx-none"}})"),
            err("Unknown receiver: rx-none"));
  EXPECT_EQ(invoke("update_receiver", R"({"config": 3})").ok, false);
  EXPECT_EQ(invoke("start_receiver", R"({"id": "rx-none"})"), err("Unknown receiver: rx-none"));
  EXPECT_EQ(invoke("stop_receiver", R"({"id": ")" + id + R"("})"), err("Receiver is not running"));
  EXPECT_EQ(invoke("stop_receiver"),
            err("invalid args `id` for command `stop_receiver`: command stop_receiver missing "
                "required key id"));
  EXPECT_EQ(invoke("remove_receiver", R"({"id": "rx-none"})"), ok("null"));
  EXPECT_EQ(invoke("remove_receiver", R"({"id": ")" + id + R"("})"), ok("null"));
  EXPECT_EQ(invoke("get_stream_info"),
            ok(R"({"senders":[],"receivers":[],"inbound_sessions":0,"latency_ms":0,)"
               R"("any_sender_running":false,"any_receiver_running":false})"));

  app_->receiver_state.poison();
  const auto poisoned = err("Lock error: poisoned lock: another task failed inside");
  EXPECT_EQ(invoke("add_receiver"), poisoned);
  EXPECT_EQ(invoke("update_receiver", R"({"config": {"id": "x"}})"), poisoned);
  EXPECT_EQ(invoke("remove_receiver", R"({"id": "x"})"), poisoned);
  EXPECT_EQ(invoke("start_receiver", R"({"id": "x"})"), poisoned);
  EXPECT_EQ(invoke("stop_receiver", R"({"id": "x"})"), poisoned);
  EXPECT_EQ(invoke("get_stream_info"), poisoned);
}

TEST_F(StreamCommands, StreamInfoListsBothKindsInOrder) {
  const auto first = add(R"({"deviceId": "output:A"})");
  const auto second = add();
  ASSERT_TRUE(invoke("add_sender").ok);
  auto info = invoke("get_stream_info");
  ASSERT_TRUE(info.ok);
  EXPECT_LT(info.body.find(first), info.body.find(second));
  EXPECT_NE(info.body.find(R"("status":"idle")"), std::string::npos);
  EXPECT_NE(info.body.find(R"(],"inbound_sessions":0,"latency_ms":0,"any_sender_running":false,)"
                           R"("any_receiver_running":false})"),
            std::string::npos)
      << info.body;
}

// The address is checked whole before anything is locked: a valid one reaches the lookup.
TEST_F(StreamCommands, StartSenderTakesOnlyAWholeAddress) {
  using namespace std::string_literals;
  struct Case {
    const char* target_json;
    std::string error;
  };
  const std::vector<Case> cases{
      {R"("127.0.0.1")", "Unknown sender: tx-none"},
      {R"("::1")", "Unknown sender: tx-none"},
      {R"("10.77.0.2\u0000junk")", "Invalid IP address: 10.77.0.2\0junk"s},
      {R"("127.0.0.1\u0000")", "Invalid IP address: 127.0.0.1\0"s},
      {R"("fe80::1\u0000")", "Invalid IP address: fe80::1\0"s},
      {R"("127.0.0.1 ")", "Invalid IP address: 127.0.0.1 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke("start_sender", std::string(R"({"id": "tx-none", "targetIp": )") +
                                         c.target_json + R"(, "destinationId": "rx-1"})"),
              err(c.error))
        << c.target_json;
  }
}

// The first synchronisation of a process applies the lists; this one test owns that moment.
TEST_F(StreamCommands, FirstSyncAppliesLaterOnesOnlyAnswer) {
  testing::LogCapture log("vendaro_lib::commands");
  add();
  EXPECT_EQ(invoke("sync_stream_configs", R"({"senders": []})"),
            err("invalid args `receivers` for command `sync_stream_configs`: command "
                "sync_stream_configs missing required key receivers"));
  EXPECT_FALSE(invoke("sync_stream_configs", R"({"senders": [], "receivers": {}})").ok);

  auto first = invoke("sync_stream_configs", R"({
      "senders": [{"id": "tx-2", "volume": 2.0}, {"id": "tx-1", "volume": -1.0}],
      "receivers": [{"id": "rx-1", "volume": 2.0}, ["rx-2", "Desk", "output:X", true, 0.5],
                    {"id": "rx-3"}]})");
  ASSERT_TRUE(first.ok) << first.body;
  const auto& b = first.body;
  EXPECT_LT(b.find(R"("id":"tx-2")"), b.find(R"("id":"tx-1")"));
  EXPECT_NE(b.find(R"("id":"tx-2","label":"Sender",)"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("volume":1.5,"running":false,"status":"idle")"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("volume":0.0,"running":false,"status":"idle")"), std::string::npos) << b;
  EXPECT_NE(b.find(R"({"id":"rx-1","label":"Receiver","output_device_id":null,"auto_start":false,)"
                   R"("volume":2.0,"running":false)"),
            std::string::npos)
      << "a receiver volume from the page is kept as it is (its route is clamped): " << b;
  EXPECT_NE(b.find(R"({"id":"rx-2","label":"Desk","output_device_id":"output:X","auto_start":true,)"
                   R"("volume":0.5,)"),
            std::string::npos)
      << b;
  EXPECT_EQ(b.find("Receiver 1"), std::string::npos) << "the earlier list is gone";
  EXPECT_FALSE(log.contains("[APP] UI reloaded; keeping the running streams"));

  auto again = invoke("sync_stream_configs", R"({"senders": [], "receivers": []})");
  EXPECT_EQ(again, first);
  EXPECT_EQ(invoke("get_stream_info"), first);
  EXPECT_EQ(log.count_containing("[APP] UI reloaded; keeping the running streams"), 1u);
}

}  // namespace
}  // namespace vendaro::commands
