// The input commands through the dispatcher, on a service whose controller captures with a fake.
#include <gtest/gtest.h>

#include <future>

#include "app/lifecycle.h"
#include "commands/dispatcher.h"
#include "input/service.h"
#include "shell/bridge.h"
#include "support/temp_dir.h"
#include "unit/input/helpers/fake_capture.h"

namespace vendaro::commands {
namespace {

struct Answer {
  bool ok;
  std::string body;
};

discovery::DiscoveryOptions no_lan() {
  discovery::DiscoveryOptions o;
  o.pick_address = [] { return std::optional<discovery::Ipv4Address>(); };
  o.hostname = "test-host";
  return o;
}

class InputCommands : public ::testing::Test {
 protected:
  Answer invoke(const std::string& name, const std::string& args = "{}") {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    shell::Request request{name, shell::Payload::from_json(*core::json::parse(args)),
                           shell::Reply([&](bool ok, std::string body) {
                             promise.set_value({ok, std::move(body)});
                           })};
    EXPECT_TRUE(handle_invoke(*app_, request)) << name;
    return future.get();
  }
  void install_service() {
    input::ServiceOptions o;
    o.receiver.bind_address = "127.0.0.1";
    o.receiver.port = 0;
    auto record = capture_;
    o.make_controller = [record](const input::ControllerContext& context) {
      return input::make_input_controller(context, [record](input::capture::CaptureHooks hooks) {
        {
          std::lock_guard l(record->mu);
          record->hooks = std::move(hooks);
        }
        return tl::expected<std::unique_ptr<input::capture::CaptureBackend>, std::string>(
            std::make_unique<testing::FakeCapture>(record));
      });
    };
    auto service = input::InputService::create(dir_.path(), "Desk", {}, {}, std::move(o));
    ASSERT_TRUE(service) << service.error();
    if (auto state = app_->input_state.lock()) (*state)->service = std::move(*service);
  }

  testing::ConfigHome home_;
  testing::TempDir dir_;
  std::shared_ptr<testing::FakeCapture::Record> capture_ =
      std::make_shared<testing::FakeCapture::Record>();
  std::unique_ptr<app::App> app_ = app::make_app({"vendaro"}, no_lan());
};

TEST_F(InputCommands, WithoutAServiceOnlyTheSendingCommandsSucceed) {
  const std::string none = "Keyboard/mouse sharing is unavailable on this device";
  struct Case {
    const char* name;
    const char* args;
    bool ok;
  } cases[] = {
      {"input_set_active", R"({"target": "t"})", false},
      {"input_confirm_target", R"({"target": "t", "code": 123456, "matches": true})", false},
      {"input_send_key", R"({"code": 30, "pressed": true})", true},
      {"input_send_button", R"({"code": 272, "pressed": false})", true},
      {"input_send_motion", R"({"dx": 3, "dy": -1})", true},
      {"input_send_scroll", R"({"dx": 0, "dy": 120})", true},
      {"input_send_text", R"({"text": "hi"})", true},
  };
  for (const auto& c : cases) {
    auto a = invoke(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.body, c.ok ? "null" : none) << c.name;
  }
}

TEST_F(InputCommands, ArgumentErrorsComeFirst) {
  install_service();
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"input_set_active", R"({"target": 5})",
       "invalid args `target` for command `input_set_active`: invalid type: integer `5`, "
       "expected a string"},
      {"input_confirm_target", R"({"target": "t", "matches": true})",
       "invalid args `code` for command `input_confirm_target`: command input_confirm_target "
       "missing required key code"},
      {"input_send_key", R"({"code": 65536, "pressed": true})",
       "invalid args `code` for command `input_send_key`: invalid value: integer `65536`, "
       "expected u16"},
      {"input_send_button", R"({"code": 272})",
       "invalid args `pressed` for command `input_send_button`: command input_send_button "
       "missing required key pressed"},
      {"input_send_motion", R"({"dx": "1", "dy": 0})",
       "invalid args `dx` for command `input_send_motion`: invalid type: string \"1\", expected "
       "f32"},
      {"input_send_text", R"({"text": null})",
       "invalid args `text` for command `input_send_text`: invalid type: null, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto a = invoke(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.body, c.error) << c.name;
  }
}

TEST_F(InputCommands, ControllingCommandsReachTheController) {
  install_service();
  auto a = invoke("input_set_active", R"({"target": null})");
  EXPECT_EQ(a.body, "Enable “Control other devices” first");
  EXPECT_TRUE(invoke("set_input_settings", R"({"settings": {"host_enabled": true}})").ok);
  {
    std::lock_guard l(capture_->mu);
    EXPECT_TRUE(capture_->hooks.on_event);
    // No host controls this machine, so what is injected here is captured.
    ASSERT_TRUE(capture_->hooks.being_controlled);
    EXPECT_FALSE(capture_->hooks.being_controlled());
  }
  a = invoke("input_set_active", "{}");
  EXPECT_TRUE(a.ok) << a.body;
  a = invoke("input_set_active", R"({"target": "t"})");
  EXPECT_EQ(a.body, "That device is not connected");
  a = invoke("input_confirm_target", R"({"target": "t", "code": 1, "matches": true})");
  EXPECT_EQ(a.body, "That device isn't connecting");
  a = invoke("input_confirm_target", R"({"target": "t", "code": 1, "matches": false})");
  EXPECT_TRUE(a.ok) << a.body;
  // Nothing is engaged: every sending command drops its event and answers null.
  for (const char* args : {R"({"dx": 1e38, "dy": 0})", R"({"dx": 1e39, "dy": 0})"}) {
    EXPECT_EQ(invoke("input_send_motion", args).body, "null");
  }
  auto status = invoke("get_input_status");
  EXPECT_NE(status.body.find(R"("capture_backend":"Fake")"), std::string::npos) << status.body;
}

}  // namespace
}  // namespace vendaro::commands
