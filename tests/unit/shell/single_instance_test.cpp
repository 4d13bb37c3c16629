#include "shell/single_instance.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>
#include <future>

namespace vendaro::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstance : public ::testing::Test {
 protected:
  vendaro::testing::TempDir tmp_{"vendaro-instance"};
  fs::path dir_ = tmp_.path();
};

TEST(HandOverMessage, RoundTrips) {
  for (const HandOver& m : {HandOver{"/home/u", {}}, HandOver{"/", {"vendaro", "--minimized"}},
                            HandOver{"", {"", "a b", "é"}}}) {
    auto decoded = decode_hand_over(encode_hand_over(m));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, m);
  }
}

TEST(HandOverMessage, RefusesMalformedBytes) {
  auto good = encode_hand_over({"/cwd", {"a"}});
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  std::string long_length = good;
  long_length[4] = static_cast<char>(long_length[4] + 1);
  std::string huge = good;
  huge[7] = 0x7f;
  std::string unterminated = good.substr(0, good.size() - 1);
  unterminated[4] = static_cast<char>(unterminated[4] - 1);
  std::string empty_body("VHO1\0\0\0\0", 8);
  for (const std::string& bad : {std::string(), std::string("VHO1"), wrong_magic, long_length, huge,
                                 unterminated, good + "x", empty_body})
    EXPECT_FALSE(decode_hand_over(bad)) << bad.size();
}

TEST_F(SingleInstance, TheFirstClaimListensAndASecondHandsOver) {
  auto first = InstanceClaim::claim(dir_, {"/one", {}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*first));
  auto& server = std::get<std::unique_ptr<InstanceServer>>(*first);
  std::promise<HandOver> got;
  server->start([&](HandOver m) { got.set_value(std::move(m)); });

  auto second = InstanceClaim::claim(dir_, {"/two", {"vendaro", "--minimized"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), (HandOver{"/two", {"vendaro", "--minimized"}}));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleInstance, AfterTheRunningInstanceEndsTheNextStartRuns) {
  {
    auto first = InstanceClaim::claim(dir_, {"/", {}});
    ASSERT_TRUE(first);
  }
  EXPECT_FALSE(fs::exists(dir_ / "instance.sock"));
  auto again = InstanceClaim::claim(dir_, {"/", {}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*again));
}

TEST_F(SingleInstance, AStaleSocketFromACrashIsReplaced) {
  int fd = ::open((dir_ / "instance.sock").c_str(), O_CREAT | O_WRONLY, 0600);
  ::close(fd);
  auto first = InstanceClaim::claim(dir_, {"/", {}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*first));
}

// A live holder of the lock that does not take the hand-over: the claim says so (the caller
// must then not run as a second instance) rather than failing as an unusable lock would.
TEST_F(SingleInstance, AHolderThatDoesNotTakeTheHandOverIsReported) {
  struct Case {
    const char* name;
    bool listens;  // accepts the connection, then never acknowledges
    const char* reason;
  };
  for (const Case& c :
       {Case{"never listens", false, "The running instance did not answer"},
        Case{"never acknowledges", true, "The running instance did not take the hand-over"}}) {
    SCOPED_TRACE(c.name);
    int lock = ::open((dir_ / "instance.lock").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // flock locks belong to the open file description: a second open in this process conflicts.
    int listener = -1;
    if (c.listens) {
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = (dir_ / "instance.sock").string();
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listener, 4), 0);
    }
    auto start = std::chrono::steady_clock::now();
    auto claim = InstanceClaim::claim(dir_, {"/", {}}, 300ms);
    if (!c.listens) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    ASSERT_TRUE(claim) << claim.error();
    ASSERT_TRUE(std::holds_alternative<HandOverFailed>(*claim));
    EXPECT_EQ(std::get<HandOverFailed>(*claim).reason, c.reason);
    if (listener >= 0) ::close(listener);
    fs::remove(dir_ / "instance.sock");
    ::close(lock);
  }
}

TEST_F(SingleInstance, ServerStopsPromptly) {
  auto first = InstanceClaim::claim(dir_, {"/", {}});
  ASSERT_TRUE(first);
  auto& server = std::get<std::unique_ptr<InstanceServer>>(*first);
  server->start([](HandOver) {});
  auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(SingleInstance, InstanceDirIsPrivate) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  auto made = instance_dir("dev.lanlink.vendaro");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir_ / "dev.lanlink.vendaro");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(made->c_str(), 0755);
  ASSERT_TRUE(instance_dir("dev.lanlink.vendaro"));
  ::stat(made->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a loosened folder is tightened again";

  fs::remove(*made);
  fs::create_symlink("/tmp", *made);
  EXPECT_FALSE(instance_dir("dev.lanlink.vendaro")) << "a link is not our folder";
  fs::remove(*made);
  if (geteuid() == 0) {
    fs::create_directory(*made);
    ASSERT_EQ(::chown(made->c_str(), 65534, 65534), 0);
    EXPECT_FALSE(instance_dir("dev.lanlink.vendaro")) << "another user's folder is refused";
  }
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace vendaro::shell
