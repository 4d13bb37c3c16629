#include "input/wire/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/os_error.h"
#include "crypto/crypto.h"
#include "input/wire/secure.h"

namespace vendaro::input {
namespace {

auto& log() {
  static auto l = core::logger("vendaro_lib::input::secure");
  return l;
}

constexpr unsigned KEY_FILE_MODE = 0600;

// Reads at most one byte more than a key file holds, so a huge file costs nothing. Nothing when
// the file cannot be read.
std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(IDENTITY_FILE_LEN + 1, '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A key readable by others is tightened to the owner, as new files are made.
  struct stat st {};
  if (ok && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    if (::fchmod(fd, KEY_FILE_MODE) == 0) {
      log()->info("[INPUT] Restricted {} to its owner", path.string());
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

std::string key_file_bytes(const DeviceIdentity& id) {
  std::string bytes(IDENTITY_FILE_LEN, '\0');
  std::memcpy(bytes.data(), id.private_key.data(), 32);
  std::memcpy(bytes.data() + 32, id.public_key.data(), 32);
  return bytes;
}

}  // namespace

std::string fingerprint_of_key(std::span<const std::uint8_t> public_key) {
  static const char* digits = "0123456789ABCDEF";
  auto hash = crypto::sha256(public_key);
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) {
    out += digits[hash[i] >> 4];
    out += digits[hash[i] & 0x0F];
  }
  return out;
}

bool same_fingerprint(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string DeviceIdentity::fingerprint() const {
  return fingerprint_of_key(public_key);
}

tl::expected<DeviceIdentity, std::string> DeviceIdentity::load_or_create(
    const std::filesystem::path& path) {
  auto stored = read_key_file(path);
  if (stored && stored->size() == IDENTITY_FILE_LEN) {
    DeviceIdentity id;
    std::memcpy(id.private_key.data(), stored->data(), 32);
    std::memcpy(id.public_key.data(), stored->data() + 32, 32);
    crypto::wipe(*stored);
    // Handshakes use the private half; an advertised fingerprint from a different public half
    // would never match what peers see, so the derived key wins.
    auto derived = noise::public_key_of(id.private_key);
    if (derived && *derived != id.public_key) {
      log()->warn("[INPUT] Identity file's public key did not match its private key; repairing it");
      id.public_key = *derived;
      auto bytes = key_file_bytes(id);
      auto w = core::write_file_atomically(path, bytes, KEY_FILE_MODE);
      crypto::wipe(bytes);
      if (!w) log()->warn("[INPUT] Failed to write identity key: {}", w.error());
    }
    return id;
  }
  if (stored) {
    crypto::wipe(*stored);
    log()->warn("[INPUT] Identity file is corrupt; generating a new one");
  }

  auto builder = noise_builder();
  if (!builder) return tl::unexpected(builder.error());
  auto kp = builder->generate_keypair();
  if (!kp) return tl::unexpected("Failed to generate identity key: " + kp.error());
  DeviceIdentity id;
  id.private_key = kp->private_key;
  id.public_key = kp->public_key;
  crypto::wipe(kp->private_key);

  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return tl::unexpected("Failed to create config dir: " + core::os_error_text(ec.value()));
  }
  // Written whole or not at all: a torn file would read as corrupt and silently replace this
  // identity, breaking every pairing made with it.
  auto bytes = key_file_bytes(id);
  auto w = core::write_file_atomically(path, bytes, KEY_FILE_MODE);
  crypto::wipe(bytes);
  if (!w) return tl::unexpected("Failed to write identity key: " + w.error());
  return id;
}

}  // namespace vendaro::input
