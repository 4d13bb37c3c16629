#include "app/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "config/app_config.h"
#include "core/bounded_read.h"
#include "support/temp_dir.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::app {
namespace {

using audio::AppSettings;
using testing::read_file;
using testing::write_file;

class SettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return home_.root() / config::APP_IDENTIFIER; }
  std::filesystem::path file() const { return dir() / "settings.json"; }
  testing::ConfigHome home_;
};

TEST_F(SettingsFile, DefaultFileIsFiveLines) {
  ASSERT_TRUE(write_settings_file(AppSettings{}));
  EXPECT_EQ(read_file(file()),
            "{\n  \"senders\": [],\n  \"receivers\": [],\n  \"canvas_layout\": {}\n}");
  EXPECT_FALSE(std::filesystem::exists(dir() / "settings.json.tmp"));
}

TEST_F(SettingsFile, EveryKeyWrittenInOrder) {
  AppSettings s;
  audio::SenderEndpointConfig tx;
  tx.id = "tx-1";
  s.senders.push_back(tx);
  audio::ReceiverEndpointConfig rx;
  rx.id = "rx-ff";
  rx.output_device_id = "out:\"quoted\"";
  rx.volume = 0.1f;
  s.receivers.push_back(rx);
  s.canvas_layout["zeta"] = {1, -2.5};
  s.canvas_layout["alpha"] = {120, 0};
  ASSERT_TRUE(write_settings_file(s));
  EXPECT_EQ(read_file(file()), R"({
  "senders": [
    {
      "id": "tx-1",
      "label": "Sender",
      "target_ip": null,
      "target_hostname": null,
      "target_endpoint_id": null,
      "target_endpoint_label": null,
      "input_device_id": null,
      "channels": "auto",
      "use_manual_ip": false,
      "auto_start": false,
      "volume": 1.0
    }
  ],
  "receivers": [
    {
      "id": "rx-ff",
      "label": "Receiver",
      "output_device_id": "out:\"quoted\"",
      "auto_start": false,
      "volume": 0.1
    }
  ],
  "canvas_layout": {
    "alpha": {
      "x": 120.0,
      "y": 0.0
    },
    "zeta": {
      "x": 1.0,
      "y": -2.5
    }
  }
})");
  auto back = read_settings_file();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST_F(SettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  auto s = read_settings_file();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, AppSettings{});
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(SettingsFile, UnreadableFilesAreQuarantined) {
  const char* bad[] = {
      "",
      "\xEF\xBB\xBF{}",
      "{\"senders\": [{\"id\": \"a\", \"volume\": null}]}",
      "{\"canvas_layout\": {\"self\": {\"x\": 1}}}",
      "{\"senders\": [], \"senders\": []}",
      "{\"receivers\": {}}",
      "{\"senders\": [{\"channels\": \"Mono\"}]}",
      "{} trailing",
      "[[], [], {}, 4]",
      "{\"senders\": [[\"tx-1\", \"l\", null, null, null, null, null, \"auto\", false, false, 1, "
      "9]]}",
  };
  for (const char* text : bad) {
    write_file(file(), text);
    auto s = read_settings_file();
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, AppSettings{}) << text;
    EXPECT_FALSE(std::filesystem::exists(file())) << text;
    EXPECT_EQ(read_file(dir() / "settings.json.corrupt"), text) << "the user's data is kept";
  }
}

TEST_F(SettingsFile, DeepNestingIsQuarantinedAndTheProcessLives) {
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  for (const std::string& text : {"{\"skipped\": " + deep + "}", deep}) {
    write_file(file(), text);
    testing::LogCapture logs("vendaro_lib::settings");
    auto s = read_settings_file();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, AppSettings{});
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(read_file(dir() / "settings.json.corrupt"), text);
    auto records = logs.records();
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records[0].text.find(": recursion limit exceeded at line 1 column "),
              std::string::npos)
        << records[0].text;
  }
}

TEST_F(SettingsFile, OversizedFileIsQuarantinedUnread) {
  write_file(file(), "{}");
  std::filesystem::resize_file(file(), core::MAX_SETTINGS_FILE_BYTES + 1);
  testing::LogCapture logs("vendaro_lib::settings");
  auto s = read_settings_file();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, AppSettings{});
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(std::filesystem::file_size(dir() / "settings.json.corrupt"),
            core::MAX_SETTINGS_FILE_BYTES + 1);
  auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].text, "[SETTINGS] Unreadable " + file().string() + ": file is larger than " +
                                 std::to_string(core::MAX_SETTINGS_FILE_BYTES) + " bytes");

  // At the bound the file is read (and here refused only for its content).
  write_file(file(), "{}");
  std::filesystem::resize_file(file(), core::MAX_SETTINGS_FILE_BYTES);
  std::string padded = read_file(file());
  std::fill(padded.begin() + 2, padded.end(), ' ');
  write_file(file(), padded);
  EXPECT_EQ(*read_settings_file(), AppSettings{});
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(SettingsFile, DirectoryInPlaceIsAReadErrorAndStays) {
  std::filesystem::create_directories(file());
  auto s = read_settings_file();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to read settings: Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  EXPECT_FALSE(std::filesystem::exists(dir() / "settings.json.corrupt"));
}

TEST_F(SettingsFile, NotUtf8IsAReadErrorAndStaysInPlace) {
  write_file(file(), "{\"senders\": [{\"label\": \"\xff\"}]}");
  auto s = read_settings_file();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to read settings: stream did not contain valid UTF-8");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(SettingsFile, LenientForms) {
  write_file(file(),
             R"({"senders": [{"id": "tx-a", "channels": {"mono": null}, "extra": [1, {"x": 2}]},
                                     {"label": "no id"}],
                        "canvas_layout": {"n": [1, 2], "n": {"x": 5, "y": 6}}})");
  auto s = read_settings_file();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->senders.size(), 2u);
  EXPECT_EQ(s->senders[0].id, "tx-a");
  EXPECT_EQ(s->senders[0].channels, audio::ChannelMode::Mono);
  EXPECT_EQ(s->senders[0].label, "Sender");
  EXPECT_TRUE(std::regex_match(s->senders[1].id, std::regex("tx-[0-9a-f]{1,8}")));
  EXPECT_TRUE(s->senders[1].id.size() < 4 || s->senders[1].id[3] != '0');
  EXPECT_EQ(s->canvas_layout.at("n"), (audio::CanvasPosition{5, 6}));
  ASSERT_TRUE(write_settings_file(*s));
  EXPECT_NE(read_file(file()).find("\"channels\": \"mono\""), std::string::npos);

  write_file(file(), "{}");
  EXPECT_EQ(*read_settings_file(), AppSettings{});
  EXPECT_FALSE(std::filesystem::exists(dir() / "settings.json.corrupt"));
}

TEST_F(SettingsFile, NonFiniteVolumeNeverMakesTheFileUnreadable) {
  AppSettings s;
  auto tx = audio::SenderEndpointConfig::make_default();
  tx.volume = std::numeric_limits<float>::infinity();
  auto rx = audio::ReceiverEndpointConfig::make_default();
  rx.volume = std::nanf("");
  s.senders.push_back(tx);
  s.receivers.push_back(rx);
  ASSERT_TRUE(write_settings_file(s));
  auto back = read_settings_file();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->senders.size(), 1u);
  ASSERT_EQ(back->receivers.size(), 1u);
  EXPECT_EQ(back->senders[0].id, tx.id);
  EXPECT_EQ(back->senders[0].volume, 1.0f);
  EXPECT_EQ(back->receivers[0].volume, 1.0f);
}

TEST_F(SettingsFile, BlockedTemporaryFileFailsAndKeepsTheOldFile) {
  ASSERT_TRUE(write_settings_file(AppSettings{}));
  std::string before = read_file(file());
  std::filesystem::create_directories(dir() / "settings.json.tmp");
  AppSettings s;
  s.canvas_layout["self"] = {1, 1};
  auto r = write_settings_file(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to write settings: ", 0), 0u) << r.error();
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(SettingsFile, ConcurrentWritersLeaveOneWholeFile) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        AppSettings s;
        for (int k = 0; k <= t; ++k) s.canvas_layout["node" + std::to_string(k)] = {double(i), 0};
        ASSERT_TRUE(write_settings_file(s));
      }
    });
  }
  for (auto& w : writers) w.join();
  auto s = read_settings_file();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->canvas_layout.empty());
  EXPECT_EQ(s->canvas_layout.at("node0").x, 9);
  EXPECT_FALSE(std::filesystem::exists(dir() / "settings.json.corrupt"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "settings.json.tmp"));
}

TEST_F(SettingsFile, MigrationMovesOnlyIntoAMissingDirectory) {
  auto legacy = home_.root() / config::LEGACY_APP_IDENTIFIER;
  migrate_legacy_config_dir();
  EXPECT_FALSE(std::filesystem::exists(dir())) << "nothing to move";

  write_file(legacy / "settings.json", "{}");
  write_file(dir() / "settings.json", "{\"senders\": []}");
  migrate_legacy_config_dir();
  EXPECT_TRUE(std::filesystem::exists(legacy)) << "an existing directory is never replaced";
  EXPECT_EQ(read_file(file()), "{\"senders\": []}");

  std::filesystem::remove_all(dir());
  migrate_legacy_config_dir();
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_EQ(read_file(file()), "{}");
}

TEST(SettingsPath, UnresolvableDirectory) {
  testing::ConfigHome home;
  ::setenv("XDG_CONFIG_HOME", "", 1);
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  EXPECT_EQ(read_settings_file().error(), "Failed to resolve app config dir: unknown path");
  EXPECT_EQ(write_settings_file({}).error(), "Failed to resolve app config dir: unknown path");
  if (!old_home.empty()) ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace vendaro::app
