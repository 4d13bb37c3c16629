#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "app/lifecycle.h"
#include "audio/endpoints/endpoint_config.h"
#include "commands/bodies.h"
#include "shell/bridge.h"
#include "support/temp_dir.h"

namespace vendaro::commands {
namespace {

using namespace std::chrono_literals;

struct Answer {
  bool ok;
  std::string body;
};

// A request whose answer can be awaited.
struct Call {
  explicit Call(std::string name, std::string args_json = "{}", bool bytes = false)
      : future(promise.get_future()),
        request{std::move(name),
                bytes ? shell::Payload::from_bytes(args_json)
                      : shell::Payload::from_json(*core::json::parse(args_json)),
                shell::Reply([this](bool ok, std::string body) {
                  promise.set_value({ok, std::move(body)});
                })} {}
  Answer wait() { return future.get(); }
  std::promise<Answer> promise;
  std::future<Answer> future;
  shell::Request request;
};

discovery::DiscoveryOptions no_lan() {
  discovery::DiscoveryOptions o;
  o.pick_address = [] { return std::optional<discovery::Ipv4Address>(); };
  o.hostname = "test-host";
  return o;
}

class Dispatch : public ::testing::Test {
 protected:
  Answer invoke(const std::string& name, const std::string& args = "{}", bool bytes = false) {
    Call call(name, args, bytes);
    EXPECT_TRUE(handle_invoke(*app_, call.request)) << name;
    return call.wait();
  }
  testing::ConfigHome home_;
  std::unique_ptr<app::App> app_ = app::make_app({"vendaro"}, no_lan());
};

TEST_F(Dispatch, NamesMatchExactly) {
  for (const char* name : {"get_settings ", "Get_settings", "get_setting", "get_settingsx", "",
                           "get_platform_info\n", "a_name_that_is_far_too_long_for_any"}) {
    Call call(name);
    EXPECT_FALSE(handle_invoke(*app_, call.request)) << name;
  }
  EXPECT_EQ(command_table().size(), 38u);
}

TEST_F(Dispatch, PlatformInfoIgnoresThePayload) {
  const std::string expected =
      R"({"platform":"linux","is_desktop":true,"supports_virtual_mic":false,)"
      R"("supports_playback_capture":false,"needs_runtime_permissions":false,)"
      R"("input_host":true,"input_capture":true,"input_receive":true})";
  EXPECT_EQ(invoke("get_platform_info").body, expected);
  EXPECT_EQ(invoke("get_platform_info", R"({"x": [1, 2]})").body, expected);
  EXPECT_EQ(invoke("get_platform_info", "\x01\x02", true).body, expected);
}

TEST_F(Dispatch, SettingsRoundTrip) {
  auto empty = invoke("get_settings");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.body, R"({"senders":[],"receivers":[],"canvas_layout":{}})");
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "dev.lanlink.vendaro"));

  EXPECT_EQ(invoke("save_settings", R"({"settings": [[], [], {}]})").body, "null");
  EXPECT_EQ(invoke("get_settings").body, R"({"senders":[],"receivers":[],"canvas_layout":{}})");

  auto saved = invoke("save_settings",
                      R"({"settings": {"receivers": [["rx-1", "Desk", null, true, 0.5]],
                                       "canvas_layout": {"self": [10, 20]}}})");
  EXPECT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(invoke("get_settings").body,
            R"({"senders":[],"receivers":[{"id":"rx-1","label":"Desk","output_device_id":null,)"
            R"("auto_start":true,"volume":0.5}],"canvas_layout":{"self":{"x":10.0,"y":20.0}}})");
}

TEST_F(Dispatch, ArgumentErrorsOfSaveSettings) {
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {"{}",
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
      {R"({"settings": null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct "
       "AppSettings"},
      {R"({"settings": [[], [], {}, 1]})",
       "invalid args `settings` for command `save_settings`: invalid length 4, expected fewer "
       "elements in array"},
      {R"({"settings": {"senders": [], "senders": []}})",
       "invalid args `settings` for command `save_settings`: duplicate field `senders`"},
      {R"({"settings": {"canvas_layout": {"a": {"x": 1}}}})",
       "invalid args `settings` for command `save_settings`: missing field `y`"},
      {R"({"settings": {"senders": [{"channels": "loud"}]}})",
       "invalid args `settings` for command `save_settings`: unknown variant `loud`, expected one "
       "of `auto`, `mono`, `stereo`"},
      {R"({"Settings": {}})",
       "invalid args `settings` for command `save_settings`: command save_settings missing "
       "required key settings"},
  };
  for (const auto& c : cases) {
    auto a = invoke("save_settings", c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.body, c.error);
  }
  auto bytes = invoke("save_settings", "raw", true);
  EXPECT_EQ(bytes.body,
            "invalid args `settings` for command `save_settings`: command save_settings expected a "
            "value for key settings but the IPC call used a bytes payload");
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "dev.lanlink.vendaro")) << "nothing written";
}

TEST_F(Dispatch, DeepBodiesAnswerTheirErrorAndThePayloadIsFreed) {
  // The bridge's reader refuses a body deeper than its limit before any command sees it.
  const std::string deep_text =
      R"({"settings": )" + std::string(300000, '[') + std::string(300000, ']') + "}";
  auto refused = shell::parse_payload(deep_text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 140");

  // A tree deeper than any the reader makes is still answered, and freed once answered, by a
  // synchronous and an asynchronous command alike.
  for (const char* name : {"save_settings", "remove_sender"}) {
    core::json::Value payload;
    payload.type = core::json::Type::Object;
    payload.members.push_back(core::json::Member{"id", core::json::Value::string_value("tx-1")});
    core::json::Value* at =
        &payload.members.emplace_back(core::json::Member{"settings", {}}).second;
    for (int i = 0; i < 500000; ++i) {
      at->type = core::json::Type::Array;
      at = &at->items.emplace_back();
    }
    std::promise<Answer> answered;
    auto answer = answered.get_future();
    {
      shell::Request request{name, shell::Payload::from_json(std::move(payload)),
                             shell::Reply([&](bool ok, std::string body) {
                               answered.set_value({ok, std::move(body)});
                             })};
      EXPECT_TRUE(handle_invoke(*app_, request));
    }
    auto a = answer.get();
    if (std::string_view(name) == "save_settings") {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.body,
                "invalid args `settings` for command `save_settings`: invalid type: sequence, "
                "expected a string");
    } else {
      EXPECT_TRUE(a.ok) << a.body;
    }
  }
  EXPECT_TRUE(invoke("get_settings").ok) << "still serving";
}

// Argument extraction as the later command families use it.
TEST(ArgumentExtraction, KindsAndTexts) {
  auto req = [](const char* name, const char* args) {
    return shell::Request{name, shell::Payload::from_json(*core::json::parse(args)),
                          shell::Reply([](bool, std::string) {})};
  };
  auto r1 = req("stop_sender", "{}");
  EXPECT_EQ(Args(r1).text("id").error(),
            "invalid args `id` for command `stop_sender`: command stop_sender missing required key "
            "id");
  for (const char* args : {"{}", R"({"deviceId": null})"}) {
    auto r = req("add_receiver", args);
    EXPECT_EQ(*Args(r).optional_text("deviceId"), std::nullopt);
  }
  auto r2 = req("add_receiver", R"({"deviceId": 5})");
  EXPECT_EQ(Args(r2).optional_text("deviceId").error(),
            "invalid args `deviceId` for command `add_receiver`: invalid type: integer `5`, "
            "expected a string");
  auto r3 = req("input_send_key", R"({"code": -1, "pressed": 1})");
  EXPECT_EQ(Args(r3).u16("code").error(),
            "invalid args `code` for command `input_send_key`: invalid value: integer `-1`, "
            "expected u16");
  auto r4 = req("input_send_key", R"({"code": 30, "pressed": 1})");
  EXPECT_EQ(*Args(r4).u16("code"), 30);
  EXPECT_EQ(Args(r4).boolean("pressed").error(),
            "invalid args `pressed` for command `input_send_key`: invalid type: integer `1`, "
            "expected a boolean");
  auto r5 = req("input_send_motion", R"({"dx": 3, "dy": -2})");
  EXPECT_EQ(*Args(r5).f32("dx"), 3.0f);
  EXPECT_EQ(*Args(r5).f32("dy"), -2.0f);
  auto r6 = req("input_decide_pairing", R"({"requestId": 7.0})");
  EXPECT_EQ(Args(r6).u64("requestId").error(),
            "invalid args `requestId` for command `input_decide_pairing`: invalid type: floating "
            "point `7.0`, expected u64");
  auto r7 = req("input_confirm_target", R"({"code": 4294967296})");
  EXPECT_EQ(Args(r7).u32("code").error(),
            "invalid args `code` for command `input_confirm_target`: invalid value: integer "
            "`4294967296`, expected u32");
  auto r8 = req("start_sender", R"({"target_ip": "10.0.0.1"})");
  EXPECT_FALSE(Args(r8).text("targetIp"));

  auto eleven = req("update_sender",
                    R"({"config": ["tx-1", "Mic", "10.0.0.2", null, null, null, null, "stereo",
                                   true, false, 0.5]})");
  auto cfg = Args(eleven).record("config", audio::decode_sender_config);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->target_ip, "10.0.0.2");
  EXPECT_EQ(cfg->channels, audio::ChannelMode::Stereo);
  EXPECT_TRUE(cfg->use_manual_ip);
  auto twelve = req("update_sender",
                    R"({"config": ["tx-1", "Mic", null, null, null, null, null, "auto", true,
                                   false, 0.5, 1]})");
  EXPECT_EQ(Args(twelve).record("config", audio::decode_sender_config).error(),
            "invalid args `config` for command `update_sender`: invalid length 12, expected fewer "
            "elements in array");
}

Result<std::string> faulting_sync(app::App& app, const shell::Request&) {
  auto guard = lock_state_mutex(app.sender_state);
  if (!guard) return tl::unexpected(guard.error());
  throw std::runtime_error("sync fault");
}

Result<std::string> faulting_async(app::App& app, const shell::Request&) {
  auto guard = lock_state_mutex(app.receiver_state);
  if (!guard) return tl::unexpected(guard.error());
  throw std::runtime_error("a \"quoted\" fault");
}

Result<std::string> touches_sender(app::App& app, const shell::Request&) {
  auto guard = lock_state_mutex(app.sender_state);
  if (!guard) return tl::unexpected(guard.error());
  return std::string("null");
}

Result<std::string> touches_receiver(app::App& app, const shell::Request&) {
  auto guard = lock_state_mutex(app.receiver_state);
  if (!guard) return tl::unexpected(guard.error());
  return std::string("null");
}

Result<std::string> slow_async(app::App&, const shell::Request&) {
  std::this_thread::sleep_for(300ms);
  return std::string("\"done\"");
}

constexpr CommandEntry TEST_TABLE[] = {
    {"fault_sync", Kind::Sync, faulting_sync},
    {"fault_async", Kind::Async, faulting_async},
    {"use_sender", Kind::Sync, touches_sender},
    {"use_receiver", Kind::Async, touches_receiver},
    {"slow_async", Kind::Async, slow_async},
    {"get_this_device", Kind::Sync, get_this_device},
    {"get_network_devices", Kind::Sync, get_network_devices},
};

TEST_F(Dispatch, AFaultPoisonsTheStateForGood) {
  auto run = [&](const char* name) {
    Call call(name);
    EXPECT_TRUE(dispatch_with(TEST_TABLE, *app_, call.request));
    return call.wait();
  };
  EXPECT_EQ(run("use_sender").body, "null");
  auto fault = run("fault_sync");
  EXPECT_FALSE(fault.ok);
  EXPECT_NE(fault.body.find("panicked with message \"sync fault\""), std::string::npos);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run("use_sender").body, "Lock error: poisoned lock: another task failed inside");

  auto async_fault = run("fault_async");
  EXPECT_TRUE(std::regex_match(
      async_fault.body, std::regex(R"(task \d+ panicked with message "a \\"quoted\\" fault")")))
      << async_fault.body;
  EXPECT_EQ(run("use_receiver").body, "Lock error: poisoned lock: another task failed inside");

  app_->discovery_state.poison();
  EXPECT_EQ(run("get_this_device").body, "null");
  auto devices = run("get_network_devices");
  EXPECT_TRUE(devices.ok);
  EXPECT_EQ(devices.body, "[]");
}

TEST_F(Dispatch, AsyncAnswersOnlyWhenItsWorkHasEnded) {
  Call call("slow_async");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(dispatch_with(TEST_TABLE, *app_, call.request));
  EXPECT_EQ(call.future.wait_for(0ms), std::future_status::timeout) << "returned before the work";
  auto answer = call.wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(answer.body, "\"done\"");
}

TEST_F(Dispatch, ShutdownRunsAnyNumberOfTimes) {
  if (auto d = app_->discovery_state.lock()) (*d)->start();
  *(*app_->virtual_mic_state.lock())->active_flag() = true;
  for (int i = 0; i < 3; ++i) {
    app::shutdown_all(*app_);
    EXPECT_FALSE((*app_->discovery_state.lock())->is_running());
    EXPECT_FALSE((*app_->virtual_mic_state.lock())->active());
  }
  app_->discovery_state.poison();
  app::shutdown_all(*app_);  // a poisoned step is skipped, the rest still runs
  EXPECT_FALSE((*app_->virtual_mic_state.lock())->active());
}

TEST(Flags, ExactMatchOnly) {
  std::vector<std::string> args = {"vendaro", "x", "--input-hook-worker"};
  EXPECT_TRUE(app::has_flag(args, app::HOOK_WORKER_FLAG));
  EXPECT_FALSE(app::has_flag({"vendaro", "--Input-Hook-Worker"}, app::HOOK_WORKER_FLAG));
  EXPECT_FALSE(app::has_flag({"vendaro", "--input-hook-worker=1"}, app::HOOK_WORKER_FLAG));
  EXPECT_FALSE(app::has_flag({"vendaro", "--minimizedx"}, app::MINIMIZED_FLAG));
  EXPECT_TRUE(app::has_flag({"vendaro", "--minimized", "--minimized"}, app::MINIMIZED_FLAG));
}

}  // namespace
}  // namespace vendaro::commands
