// The whole back end, as the desktop program runs it, shut down while a sender streams to a
// receiver: every thread it started is gone once the app is.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/lifecycle.h"
#include "commands/dispatcher.h"
#include "core/json.h"
#include "helpers/netns.h"
#include "helpers/pulse_server.h"
#include "helpers/testhost.h"
#include "support/temp_dir.h"

namespace vendaro::test {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A command's answer as the page gets it: success and the JSON body or error text.
std::pair<bool, std::string> call(app::App& app, const std::string& name,
                                  const std::string& args = "{}") {
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answer->get_future();
  shell::Request request{name, shell::Payload::from_json(*core::json::parse(args)),
                         shell::Reply([answer](bool ok, std::string body) {
                           answer->set_value({ok, std::move(body)});
                         })};
  if (!commands::handle_invoke(app, request)) return {false, "not a command: " + name};
  return future.get();
}

std::string id_in(const std::string& json) {
  auto v = core::json::parse(json);
  const auto* id = v ? v->find("id") : nullptr;
  return id ? id->str : std::string();
}

TEST(AppShutDown, WithAStreamRunningLeavesNoThreadBehind) {
  if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
  if (auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
  auto server = PulseServer::start({{"a", "SinkA"}, {"b", "SinkB"}});
  ASSERT_TRUE(server) << server.error();
  auto ns = LoneNetns::create("vd-down");
  ASSERT_TRUE(ns) << ns.error();
  testing::ConfigHome home;

  const std::size_t before = thread_count();
  std::size_t streaming = 0;
  auto ran = run_in_netns((*ns)->name(), [&] {
    // No LAN in the namespace: discovery waits for an interface and announces nothing.
    auto app = app::make_app({"vendaro"});
    ASSERT_TRUE(app::setup_desktop_app(*app));
    const auto rx = id_in(call(*app, "add_receiver", R"({"deviceId": "output:SinkB"})").second);
    ASSERT_FALSE(rx.empty());
    ASSERT_EQ(call(*app, "start_receiver", R"({"id": ")" + rx + R"("})"),
              std::make_pair(true, std::string("\"Receiver started\"")));
    const auto tx = id_in(call(*app, "add_sender").second);
    ASSERT_FALSE(tx.empty());
    const auto started = call(*app, "start_sender",
                              R"({"id": ")" + tx + R"(", "targetIp": "127.0.0.1", )"
                              R"("destinationId": ")" + rx +
                                  R"(", "deviceId": "wasapi_loopback:SinkA"})");
    ASSERT_TRUE(started.first) << started.second;
    std::string info;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      info = call(*app, "get_stream_info").second;
      if (info.find(R"("status":"streaming")") != std::string::npos &&
          info.find(R"("inbound_sessions":1)") != std::string::npos)
        break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(info.find(R"("inbound_sessions":1)"), std::string::npos) << info;
    streaming = thread_count();
    // As the program ends: the shut-down step, then the app goes.
    app::shutdown_all(*app);
    app.reset();
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_GT(streaming, before + 2) << "the stream's threads ran";
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace vendaro::test
