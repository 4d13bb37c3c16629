#include "shell/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vendaro::shell {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vendaro-autostart-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  Autostart make(fs::path exe = "/usr/bin/vendaro") {
    return Autostart("dev.lanlink.vendaro", "Vendaro", {"--minimized"}, dir_, exe);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  auto a = make();
  EXPECT_EQ(a.entry_path(), dir_ / "autostart" / "dev.lanlink.vendaro.desktop");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  EXPECT_EQ(read(a.entry_path()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vendaro\n"
            "Comment=Vendaro startup script\nExec=/usr/bin/vendaro --minimized\n"
            "StartupNotify=false\nTerminal=false\n");
  ASSERT_TRUE(a.enable()) << "enabling twice is fine";
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(a.entry_path()));
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable()) << "disabling when off is fine";
}

TEST_F(AutostartTest, AnEntryTheDesktopTurnedOffCountsAsOff) {
  auto a = make();
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    fs::create_directories(a.entry_path().parent_path());
    std::ofstream(a.entry_path()) << "[Desktop Entry]\nExec=x\n" << line << "\n";
    EXPECT_EQ(a.is_enabled(), false) << line;
  }
  std::ofstream(a.entry_path()) << "[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n";
  EXPECT_EQ(a.is_enabled(), true);
}

TEST_F(AutostartTest, ADirectoryInPlaceOfTheEntryIsAReadError) {
  auto a = make();
  fs::create_directories(a.entry_path());
  auto on = a.is_enabled();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "Failed to read the autostart entry: Is a directory (os error 21)");
}

TEST_F(AutostartTest, ProgramPathsAreQuotedForTheExecLine) {
  auto a = make("/opt/My Apps/vendaro");
  auto text = a.entry_text();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/My Apps/vendaro\" --minimized\n"), std::string::npos) << *text;
  EXPECT_FALSE(make("/opt/bad\nname/vendaro").entry_text());
  EXPECT_FALSE(make("/opt/bad\nname/vendaro").enable());
}

TEST_F(AutostartTest, AFailedWriteIsReported) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "autostart") << "a file where the folder should be";
  auto done = make().enable();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("Failed to write the autostart entry: ", 0), 0u) << done.error();
}

TEST(DesktopExecQuote, QuotesAndEscapesAsTheKeyFileNeeds) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/usr/bin/vendaro", "/usr/bin/vendaro"},
      {"--minimized", "--minimized"},
      {"/a b", "\"/a b\""},
      {"100%", "100%%"},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a'b", "\"/a'b\""},
      {"", "\"\""},
      {"/a\tb", std::nullopt},
      {"/a\nb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.in), c.out) << c.in;
}

TEST(AutostartPaths, ConfigHomeFollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(Autostart::default_config_home(), fs::path("/x/config"));
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Autostart::default_config_home(), fs::path("/home/u/.config"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Autostart::default_config_home(), fs::path("/home/u/.config"));
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
  auto exe = Autostart::current_exe();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace vendaro::shell
