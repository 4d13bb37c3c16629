#include "input/wire/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::input {
namespace {

constexpr const char* SECURE_LOG = "vendaro_lib::input::secure";
constexpr const char* CORRUPT_LINE = "[INPUT] Identity file is corrupt; generating a new one";

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::filesystem::path& p, const std::string& bytes, unsigned mode = 0600) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  ::chmod(p.c_str(), mode);
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string pair_bytes(const noise::KeyPair& kp) {
  return std::string(kp.private_key.begin(), kp.private_key.end()) +
         std::string(kp.public_key.begin(), kp.public_key.end());
}

TEST(DeviceIdentity, MissingFileIsCreatedWithItsDirectoryQuietlyAndPrivately) {
  testing::TempDir dir;
  testing::LogCapture logs(SECURE_LOG);
  auto old_mask = ::umask(0);  // the key must stay private whatever the umask
  auto path = dir.path() / "a" / "b" / IDENTITY_FILE_NAME;
  auto id = DeviceIdentity::load_or_create(path);
  ::umask(old_mask);
  ASSERT_TRUE(id.has_value()) << id.error();
  auto bytes = read_all(path);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(bytes, std::string(id->private_key.begin(), id->private_key.end()) +
                       std::string(id->public_key.begin(), id->public_key.end()));
  EXPECT_EQ(*noise::public_key_of(id->private_key), id->public_key);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(DeviceIdentity, ValidFileIsUsedAsIs) {
  testing::TempDir dir;
  auto path = dir.path() / IDENTITY_FILE_NAME;
  auto kp = *noise::generate_keypair();
  write_all(path, pair_bytes(kp));
  testing::LogCapture logs(SECURE_LOG);
  auto id = DeviceIdentity::load_or_create(path);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->private_key, kp.private_key);
  EXPECT_EQ(id->public_key, kp.public_key);
  EXPECT_EQ(read_all(path), pair_bytes(kp));
  EXPECT_TRUE(logs.records().empty());
}

TEST(DeviceIdentity, WrongLengthIsReplacedAfterTheWarnLine) {
  for (std::size_t len : {0u, 1u, 63u, 65u, 100000u}) {
    SCOPED_TRACE(len);
    testing::TempDir dir;
    auto path = dir.path() / IDENTITY_FILE_NAME;
    write_all(path, std::string(len, 'x'));
    testing::LogCapture logs(SECURE_LOG);
    auto id = DeviceIdentity::load_or_create(path);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(read_all(path).size(), 64u);
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
    EXPECT_EQ(logs.records()[0].text, CORRUPT_LINE);
    // The next start reads the same identity back.
    auto again = DeviceIdentity::load_or_create(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->fingerprint(), id->fingerprint());
  }
}

TEST(DeviceIdentity, StoredPublicHalfIsRecomputedAndRepaired) {
  testing::TempDir dir;
  auto path = dir.path() / IDENTITY_FILE_NAME;
  auto kp = *noise::generate_keypair();
  auto other = *noise::generate_keypair();
  noise::KeyPair mixed{kp.private_key, other.public_key};
  write_all(path, pair_bytes(mixed));
  testing::LogCapture logs(SECURE_LOG);
  auto id = DeviceIdentity::load_or_create(path);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->private_key, kp.private_key);
  EXPECT_EQ(id->public_key, kp.public_key);
  EXPECT_EQ(id->fingerprint(), fingerprint_of_key(kp.public_key));
  EXPECT_EQ(read_all(path), pair_bytes(kp));
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, spdlog::level::warn);
}

TEST(DeviceIdentity, KeyReadableByOthersIsTightened) {
  testing::TempDir dir;
  auto path = dir.path() / IDENTITY_FILE_NAME;
  auto kp = *noise::generate_keypair();
  write_all(path, pair_bytes(kp), 0644);
  auto id = DeviceIdentity::load_or_create(path);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->public_key, kp.public_key);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(DeviceIdentity, FailuresGiveTheirTexts) {
  testing::TempDir dir;
  write_all(dir.path() / "plainfile", "x");
  auto bad_dir = DeviceIdentity::load_or_create(dir.path() / "plainfile" / IDENTITY_FILE_NAME);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().rfind("Failed to create config dir: ", 0), 0u) << bad_dir.error();

  std::filesystem::create_directory(dir.path() / IDENTITY_FILE_NAME);
  auto in_the_way = DeviceIdentity::load_or_create(dir.path() / IDENTITY_FILE_NAME);
  ASSERT_FALSE(in_the_way.has_value());
  EXPECT_EQ(in_the_way.error(), "Failed to write identity key: Is a directory (os error 21)");
}

TEST(Fingerprint, IsSixteenUpperCaseHexDigitsOfTheKeyHash) {
  auto key =
      std::array<std::uint8_t, 32>{0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                                   0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                                   0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  EXPECT_EQ(fingerprint_of_key(key), "300C9C9603B92A4B");
  for (int i = 0; i < 20; ++i) {
    auto fp = fingerprint_of_key(noise::generate_keypair()->public_key);
    ASSERT_EQ(fp.size(), 16u);
    EXPECT_EQ(fp.find_first_not_of("0123456789ABCDEF"), std::string::npos) << fp;
  }
}

TEST(Fingerprint, ComparisonIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(same_fingerprint("300C9C9603B92A4B", "300c9c9603b92a4b"));
  EXPECT_FALSE(same_fingerprint("300C9C9603B92A4B", "300C9C9603B92A4C"));
  EXPECT_FALSE(same_fingerprint("300C9C9603B92A4B", "300C9C9603B92A4"));
}

}  // namespace
}  // namespace vendaro::input
