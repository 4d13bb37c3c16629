#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "input/wire/noise.h"

namespace vendaro::input {

inline constexpr const char* IDENTITY_FILE_NAME = "identity.key";
inline constexpr std::size_t IDENTITY_FILE_LEN = 64;

// This device's long-lived X25519 key pair, kept as `identity.key`: the private key followed by
// the public key, 64 bytes, readable by the owner only.
struct DeviceIdentity {
  noise::Key private_key{};
  noise::Key public_key{};

  // Reads the key file, or makes and stores a new pair when it is missing, unreadable or of the
  // wrong length. The public half is recomputed from the private half; a stored one that differs
  // is repaired on disk. New files are written atomically with mode 0600. Errors: "Failed to
  // generate identity key: {}", "Failed to create config dir: {}", "Failed to write identity
  // key: {}", or a Noise set-up text.
  static tl::expected<DeviceIdentity, std::string> load_or_create(
      const std::filesystem::path& path);

  // This device's fingerprint (16 upper-case hexadecimal characters).
  std::string fingerprint() const;
};

// The first 8 bytes of SHA-256 over a static public key, as 16 upper-case hexadecimal characters.
std::string fingerprint_of_key(std::span<const std::uint8_t> public_key);

// Fingerprints are compared ignoring ASCII case everywhere but in the target merge.
bool same_fingerprint(std::string_view a, std::string_view b);

}  // namespace vendaro::input
