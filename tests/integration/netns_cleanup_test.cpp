#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "helpers/netns.h"

namespace vendaro::test {
namespace {

bool netns_exists(const std::string& name) {
  return std::filesystem::exists("/var/run/netns/" + name);
}

bool link_exists(const std::string& name) {
  return std::filesystem::exists("/sys/class/net/" + name);
}

TEST(NetnsCleanup, LeftoversOfEndedRunsGoAndLiveOnesStay) {
  if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  // What a run killed half-way leaves: a namespace and a veth pair not yet moved into one.
  const std::string id = std::to_string(ended);
  const std::string stale = "vdtest-" + id + "-killed-0";
  const std::string stale_veth = "vdt" + id + "x0a";
  ASSERT_EQ(run_command("ip netns add " + stale), 0);
  ASSERT_EQ(run_command("ip link add " + stale_veth + " type veth peer name vdt" + id + "x0b"), 0);
  const std::string live = test_netns_name("live");
  ASSERT_EQ(run_command("ip netns add " + live), 0);

  remove_stale_test_netns();
  EXPECT_FALSE(netns_exists(stale));
  EXPECT_FALSE(link_exists(stale_veth));
  EXPECT_FALSE(link_exists("vdt" + id + "x0b"));
  EXPECT_TRUE(netns_exists(live)) << "this process is alive";
  run_command("ip netns del " + live);
}

}  // namespace
}  // namespace vendaro::test
