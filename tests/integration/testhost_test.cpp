#include <gtest/gtest.h>

#include <csignal>

#include "helpers/testhost.h"
#include "support/temp_dir.h"

namespace vendaro::test {
namespace {

class TestHostBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
    auto ns = LoneNetns::create("vd-th");
    ASSERT_TRUE(ns) << ns.error();
    ns_ = std::move(*ns);
    auto host = TestHost::start(ns_->name(), work_.path());
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
  }
  testing::TempDir work_;
  std::unique_ptr<LoneNetns> ns_;
  std::unique_ptr<TestHost> host_;
};

TEST_F(TestHostBridge, AnswersWithItsTokenOnly) {
  auto info = host_->invoke("get_platform_info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body.rfind(R"({"platform":"linux",)", 0), 0u) << info.body;

  auto settings = host_->invoke("get_settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.body, R"({"senders":[],"receivers":[],"canvas_layout":{}})");

  EXPECT_EQ(host_->post("/invoke/get_settings", "{}", "").status, 401);
  EXPECT_EQ(host_->post("/invoke/get_settings", "{}", "Bearer wrong").status, 401);
  EXPECT_EQ(
      host_->post("/invoke/save_settings", R"({"settings": {}})", "Bearer " + host_->token() + "x")
          .status,
      401);
  EXPECT_FALSE(
      std::filesystem::exists(host_->config_home() / "dev.lanlink.vendaro" / "settings.json"))
      << "a refused request reached a command";

  auto unknown = host_->invoke("stop_senders");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "\"Command stop_senders not found\"");

  EXPECT_EQ(host_->invoke("get_this_device").body, "null") << "no LAN in a lone namespace";
  EXPECT_EQ(host_->quit(), 0);
}

TEST_F(TestHostBridge, SavesSettingsAndExitsInOrder) {
  auto saved = host_->invoke("save_settings",
                             R"({"settings": {"canvas_layout": {"self": {"x": 1, "y": 2}}}})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(testing::read_file(host_->config_home() / "dev.lanlink.vendaro" / "settings.json"),
            "{\n  \"senders\": [],\n  \"receivers\": [],\n  \"canvas_layout\": {\n    \"self\": {\n"
            "      \"x\": 1.0,\n      \"y\": 2.0\n    }\n  }\n}");
  EXPECT_EQ(host_->quit(), 0);
  std::string log = testing::read_file(host_->log_path());
  EXPECT_EQ(log.find("[error"), std::string::npos) << log;
}

TEST_F(TestHostBridge, DeepBodiesAndFilesLeaveTheHostServing) {
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  auto saved = host_->invoke("save_settings", R"({"settings": )" + deep + "}");
  EXPECT_EQ(saved.status, 400);
  EXPECT_NE(saved.body.find("invalid args `settings` for command `save_settings`"),
            std::string::npos)
      << saved.body;

  auto dir = host_->config_home() / "dev.lanlink.vendaro";
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "settings.json", R"({"senders": [], "skipped": )" + deep + "}");
  auto read = host_->invoke("get_settings");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"senders":[],"receivers":[],"canvas_layout":{}})");
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json.corrupt"));
  EXPECT_EQ(host_->invoke("get_network_devices").body, "[]");
  EXPECT_EQ(host_->quit(), 0);
}

TEST_F(TestHostBridge, TerminateIsAnOrderlyExit) {
  ::kill(host_->process().pid(), SIGTERM);
  EXPECT_EQ(host_->process().wait_exit(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace vendaro::test
