#include "input/settings/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "core/bounded_read.h"
#include "support/temp_dir.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::input {
namespace {

constexpr const char* CONFIG_LOG = "vendaro_lib::input::config";
constexpr const char* SETTINGS_LOG = "vendaro_lib::settings";

const std::string DEFAULT_FILE = R"({
  "host_enabled": false,
  "receive_enabled": false,
  "targets": [],
  "local_hotkey": [
    29,
    56,
    1
  ],
  "cycle_hotkey": [],
  "trusted_hosts": [],
  "pointer_speed": 1.0,
  "share_clipboard": true,
  "portal_restore_token": null
})";

const std::string POPULATED_FILE = R"({
  "host_enabled": true,
  "receive_enabled": false,
  "targets": [
    {
      "id": "t1",
      "name": "Desk",
      "ip": "192.168.1.20",
      "fingerprint": "300C9C9603B92A4B",
      "hotkey": [
        29,
        2
      ],
      "confirmed": false
    },
    {
      "id": "t2",
      "name": "",
      "ip": "",
      "fingerprint": null,
      "hotkey": [],
      "confirmed": true
    }
  ],
  "local_hotkey": [
    29,
    56,
    1
  ],
  "cycle_hotkey": [
    125,
    15
  ],
  "trusted_hosts": [
    {
      "fingerprint": "abcdef0123456789",
      "name": "Laptop \"main\""
    }
  ],
  "pointer_speed": 2.5,
  "share_clipboard": false,
  "portal_restore_token": "tok"
})";

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

InputSettings with(void (*change)(InputSettings&)) {
  InputSettings s;
  change(s);
  return s;
}

TEST(InputSettingsFile, DefaultsWriteExactlyTheDefaultFile) {
  EXPECT_EQ(InputSettings::defaults().to_file_text(), DEFAULT_FILE);
  testing::TempDir dir;
  ASSERT_TRUE(InputSettings::save(dir.path(), InputSettings::defaults()));
  EXPECT_EQ(read_all(dir.path() / "input.json"), DEFAULT_FILE);
  EXPECT_EQ(InputSettings::load(dir.path()), InputSettings::defaults());
  ASSERT_TRUE(InputSettings::save(dir.path(), InputSettings::load(dir.path())));
  EXPECT_EQ(read_all(dir.path() / "input.json"), DEFAULT_FILE);
}

TEST(InputSettingsFile, CompactFormHasEveryKeyAndNoWhiteSpace) {
  EXPECT_EQ(
      InputSettings::defaults().serialize(),
      R"({"host_enabled":false,"receive_enabled":false,"targets":[],"local_hotkey":[29,56,1],)"
      R"("cycle_hotkey":[],"trusted_hosts":[],"pointer_speed":1.0,"share_clipboard":true,)"
      R"("portal_restore_token":null})");
  InputTarget t{"a", "b", "c", std::nullopt, {1, 2}, false};
  EXPECT_EQ(
      t.serialize(),
      R"({"id":"a","name":"b","ip":"c","fingerprint":null,"hotkey":[1,2],"confirmed":false})");
  EXPECT_EQ((TrustedHost{"F", "n"}).serialize(), R"({"fingerprint":"F","name":"n"})");
}

TEST(InputSettingsFile, PopulatedFileRoundTripsByteForByte) {
  testing::TempDir dir;
  write_all(dir.path() / "input.json", POPULATED_FILE);
  auto s = InputSettings::load(dir.path());
  ASSERT_EQ(s.targets.size(), 2u);
  EXPECT_EQ(s.targets[0].fingerprint, "300C9C9603B92A4B");
  EXPECT_FALSE(s.targets[0].confirmed);
  EXPECT_EQ(s.trusted_hosts[0].name, "Laptop \"main\"");
  EXPECT_EQ(s.portal_restore_token, "tok");
  EXPECT_FLOAT_EQ(s.pointer_speed, 2.5f);
  ASSERT_TRUE(InputSettings::save(dir.path(), s));
  EXPECT_EQ(read_all(dir.path() / "input.json"), POPULATED_FILE);
}

struct LoadCase {
  const char* name;
  std::string text;
  InputSettings expected;
};

TEST(InputSettingsFile, ReadingAndNormalising) {
  InputTarget only_id;
  only_id.id = "x";
  const std::vector<LoadCase> cases = {
      {"empty object", "{}", InputSettings::defaults()},
      {"one member", R"({"host_enabled":true})",
       with([](InputSettings& s) { s.host_enabled = true; })},
      {"speed 12", R"({"pointer_speed":12})",
       with([](InputSettings& s) { s.pointer_speed = 5.0f; })},
      {"speed 0", R"({"pointer_speed":0})", with([](InputSettings& s) { s.pointer_speed = 0.1f; })},
      {"speed -3.5", R"({"pointer_speed":-3.5})",
       with([](InputSettings& s) { s.pointer_speed = 0.1f; })},
      {"speed integer 2", R"({"pointer_speed":2})",
       with([](InputSettings& s) { s.pointer_speed = 2.0f; })},
      {"speed beyond f32", R"({"pointer_speed":1e39})", InputSettings::defaults()},
      {"empty local hotkey", R"({"local_hotkey":[],"cycle_hotkey":[]})", InputSettings::defaults()},
      {"own local hotkey", R"({"local_hotkey":[56,56]})", with([](InputSettings& s) {
         s.local_hotkey = {56, 56};
       })},
      {"target hotkey runs", R"({"targets":[{"id":"t","hotkey":[29,29,56,56,29]}]})",
       with([](InputSettings& s) {
         InputTarget t;
         t.id = "t";
         t.hotkey = {29, 56, 29};
         s.targets = {t};
       })},
      {"target with only id", R"({"targets":[{"id":"x"}]})", with([](InputSettings& s) {
         InputTarget t;
         t.id = "x";
         s.targets = {t};
       })},
      {"unknown members", R"({"zzz":1,"zzz":[2],"Host_Enabled":true,"share_clipboard":false})",
       with([](InputSettings& s) { s.share_clipboard = false; })},
      {"array form", R"([true, false, [["a", "n", "1.2.3.4", null, [], false]]])",
       with([](InputSettings& s) {
         s.host_enabled = true;
         s.targets = {InputTarget{"a", "n", "1.2.3.4", std::nullopt, {}, false}};
       })},
      {"trusted host array", R"({"trusted_hosts":[["FP"]]})", with([](InputSettings& s) {
         s.trusted_hosts = {TrustedHost{"FP", ""}};
       })},
      {"token kept", R"({"portal_restore_token":"abc"})",
       with([](InputSettings& s) { s.portal_restore_token = "abc"; })},
      {"lower-case fingerprint kept", R"({"targets":[{"id":"t","fingerprint":"abcd"}]})",
       with([](InputSettings& s) {
         InputTarget t;
         t.id = "t";
         t.fingerprint = "abcd";
         s.targets = {t};
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_all(dir.path() / "input.json", c.text);
    testing::LogCapture logs(CONFIG_LOG);
    auto s = InputSettings::load(dir.path());
    EXPECT_EQ(s, c.expected) << s.serialize();
    EXPECT_TRUE(logs.records().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "input.json.corrupt"));
  }
}

TEST(InputSettingsFile, UndecodableFilesAreQuarantinedAfterTheWarnLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"speed as string", R"({"pointer_speed":"fast"})", "expected f32"},
      {"key given twice", R"({"host_enabled":true,"host_enabled":false})", "duplicate field"},
      {"key code 70000", R"({"local_hotkey":[70000]})", "u16"},
      {"negative key code", R"({"cycle_hotkey":[-1]})", "u16"},
      {"null boolean", R"({"share_clipboard":null})", "expected a boolean"},
      {"null list", R"({"targets":null})", "expected a sequence"},
      {"null target id", R"({"targets":[{"id":null}]})", "expected a string"},
      {"null host fingerprint", R"({"trusted_hosts":[{"fingerprint":null}]})", "string"},
      {"target not a record", R"({"targets":["t1"]})", "struct InputTarget"},
      {"host not a record", R"({"trusted_hosts":[7]})", "struct TrustedHost"},
      {"settings not a record", "42", "struct InputSettings"},
      {"array too long", "[false,false,[],[],[],[],1.0,true,null,1]", "fewer elements"},
      {"duplicate in a target", R"({"targets":[{"id":"a","id":"b"}]})", "duplicate field"},
      {"empty file", "", "line"},
      {"not json", "hello", "line"},
      {"trailing text", "{} x", "line"},
      {"deep under an unknown key",
       "{\"x\":" + std::string(300000, '[') + std::string(300000, ']') + "}",
       "recursion limit exceeded"},
      {"deep as the record", std::string(300000, '[') + std::string(300000, ']'),
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = dir.path() / "input.json";
    write_all(path, c.text);
    testing::LogCapture logs(CONFIG_LOG);
    testing::LogCapture settings_logs(SETTINGS_LOG);
    EXPECT_EQ(InputSettings::load(dir.path()), InputSettings::defaults());
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    const std::string prefix = "[INPUT] Ignoring unreadable " + path.string() + ": ";
    EXPECT_EQ(records[0].text.rfind(prefix, 0), 0u) << records[0].text;
    EXPECT_NE(records[0].text.find(c.error_part), std::string::npos) << records[0].text;
    EXPECT_NE(records[0].text.find(" at line "), std::string::npos) << records[0].text;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_all(path.string() + ".corrupt"), c.text);
    EXPECT_EQ(settings_logs.records().size(), 1u);
  }
}

TEST(InputSettingsFile, OversizedFileIsQuarantinedUnread) {
  testing::TempDir dir;
  auto path = dir.path() / "input.json";
  write_all(path, "{}");
  std::filesystem::resize_file(path, core::MAX_SETTINGS_FILE_BYTES + 1);
  testing::LogCapture logs(CONFIG_LOG);
  EXPECT_EQ(InputSettings::load(dir.path()), InputSettings::defaults());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "[INPUT] Ignoring unreadable " + path.string() +
                                 ": file is larger than " +
                                 std::to_string(core::MAX_SETTINGS_FILE_BYTES) + " bytes");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path.string() + ".corrupt"));
}

TEST(InputSettingsFile, CorruptCopyReplacesAnOlderOne) {
  testing::TempDir dir;
  write_all(dir.path() / "input.json.corrupt", "old");
  write_all(dir.path() / "input.json", "{bad");
  EXPECT_EQ(InputSettings::load(dir.path()), InputSettings::defaults());
  EXPECT_EQ(read_all(dir.path() / "input.json.corrupt"), "{bad");
}

TEST(InputSettingsFile, UnreadableFilesGiveDefaultsSilentlyAndStay) {
  testing::LogCapture logs(CONFIG_LOG);
  {
    testing::TempDir dir;
    EXPECT_EQ(InputSettings::load(dir.path()), InputSettings::defaults());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "input.json"));
  }
  {
    testing::TempDir dir;
    const std::string not_utf8 = "{\"host_enabled\":true,\"x\":\"\xFF\"}";
    write_all(dir.path() / "input.json", not_utf8);
    EXPECT_EQ(InputSettings::load(dir.path()), InputSettings::defaults());
    EXPECT_EQ(read_all(dir.path() / "input.json"), not_utf8);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "input.json.corrupt"));
  }
  {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "input.json");
    EXPECT_EQ(InputSettings::load(dir.path()), InputSettings::defaults());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "input.json"));
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST(InputSettingsFile, UnknownMembersAreDroppedByTheNextSave) {
  testing::TempDir dir;
  write_all(dir.path() / "input.json", R"({"extra":{"deep":[1,2]},"receive_enabled":true})");
  auto s = InputSettings::load(dir.path());
  ASSERT_TRUE(InputSettings::save(dir.path(), s));
  auto text = read_all(dir.path() / "input.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"receive_enabled\": true"), std::string::npos);
}

TEST(InputSettingsFile, SaveFailureGivesItsTextAndLeavesTheOldFile) {
  testing::TempDir dir;
  write_all(dir.path() / "notadir", "x");
  auto r = InputSettings::save(dir.path() / "notadir", InputSettings::defaults());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed to write input settings: ", 0), 0u) << r.error();

  ASSERT_TRUE(InputSettings::save(dir.path(), InputSettings::defaults()));
  std::filesystem::create_directory(dir.path() / "input.json.tmp");  // blocks the sibling
  auto changed = InputSettings::defaults();
  changed.host_enabled = true;
  EXPECT_FALSE(InputSettings::save(dir.path(), changed).has_value());
  EXPECT_EQ(read_all(dir.path() / "input.json"), DEFAULT_FILE);
}

TEST(InputSettingsFile, NonFiniteSpeedIsWrittenAsNullAndNormalisedToOne) {
  auto s = InputSettings::defaults();
  s.pointer_speed = std::numeric_limits<float>::infinity();
  EXPECT_NE(s.serialize().find("\"pointer_speed\":null"), std::string::npos);
  EXPECT_FLOAT_EQ(InputSettings::normalize(s).pointer_speed, 1.0f);
  s.pointer_speed = std::nanf("");
  EXPECT_FLOAT_EQ(InputSettings::normalize(s).pointer_speed, 1.0f);
  s.pointer_speed = 0.3f;
  EXPECT_EQ(
      InputSettings::normalize(s).serialize().find("\"pointer_speed\":0.3,") != std::string::npos,
      true);
}

TEST(InputSettingsFile, NormaliseKeepsWhatItDoesNotOwn) {
  InputSettings s;
  s.cycle_hotkey = {5, 5};
  s.targets = {InputTarget{"same", "", "", std::nullopt, {1, 2, 1}, true},
               InputTarget{"same", "", "", std::nullopt, {1, 2, 1}, false}};
  auto n = InputSettings::normalize(s);
  EXPECT_EQ(n.cycle_hotkey, (std::vector<KeyCode>{5, 5}));
  EXPECT_EQ(n.targets, s.targets);
}

TEST(InputSettingsEdits, RemoveTrustedHostsIgnoresCaseAndRemoveTargetDoesNot) {
  InputSettings s;
  s.trusted_hosts = {
      {"ABCDEF0123456789", "a"}, {"1111111111111111", "b"}, {"abcdef0123456789", "c"}};
  s.remove_trusted_hosts_by_fingerprint("AbCdEf0123456789");
  ASSERT_EQ(s.trusted_hosts.size(), 1u);
  EXPECT_EQ(s.trusted_hosts[0].name, "b");
  s.targets = {InputTarget{"T"}, InputTarget{"t"}, InputTarget{"t"}};
  s.remove_target("t");
  ASSERT_EQ(s.targets.size(), 1u);
  EXPECT_EQ(s.targets[0].id, "T");
}

}  // namespace
}  // namespace vendaro::input
