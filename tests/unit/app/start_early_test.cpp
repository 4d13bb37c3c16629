#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/lifecycle.h"
#include "shell/headless/headless_shell.h"
#include "support/temp_dir.h"

namespace vendaro::app {
namespace {

// No LAN here: discovery runs and waits for an interface, and sends nothing.
discovery::DiscoveryOptions no_lan() {
  discovery::DiscoveryOptions o;
  o.pick_address = [] { return std::optional<discovery::Ipv4Address>(); };
  o.hostname = "early";
  return o;
}

bool no_commands(App&, shell::Request&) {
  return false;
}

TEST(StartEarly, StartsTheBackgroundPartsOnceAndShutDownStopsThem) {
  testing::ConfigHome home;  // the input service keeps its files there
  auto app = make_app({"vendaro"}, no_lan());
  auto config = make_shell_config(*app, no_commands);
  ASSERT_TRUE(config.start_early);
  EXPECT_FALSE((*app->discovery_state.lock())->is_running());
  config.start_early();
  EXPECT_TRUE((*app->input_state.lock())->service != nullptr);
  EXPECT_TRUE((*app->discovery_state.lock())->is_running());
  // The setup step's own start finds them started and changes nothing.
  shutdown_all(*app);
  ASSERT_TRUE(setup_desktop_app(*app));
  EXPECT_FALSE((*app->discovery_state.lock())->is_running()) << "started a second time";
  config.start_early();
  EXPECT_FALSE((*app->discovery_state.lock())->is_running());
}

TEST(StartEarly, TheHeadlessShellRunsItBeforeTheSetupStep) {
  std::vector<std::string> order;
  shell::ShellConfig config;
  config.start_early = [&] { order.push_back("early"); };
  config.setup = [&]() -> tl::expected<void, std::string> {
    order.push_back("setup");
    return {};
  };
  shell::HeadlessShell shell(std::move(config));
  std::thread loop([&] { shell.run(); });
  shell.request_exit(0);
  loop.join();
  EXPECT_EQ(order, (std::vector<std::string>{"early", "setup"}));
}

}  // namespace
}  // namespace vendaro::app
