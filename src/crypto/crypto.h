#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The primitives under the stream handshake and the Noise link, on libsodium: X25519,
// SHA-256, HMAC-SHA256, HKDF-SHA256 (RFC 5869) and ChaCha20-Poly1305 (RFC 8439, 96-bit nonce).
namespace vendaro::crypto {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t HASH_BYTES = 32;

using Key = std::array<std::uint8_t, KEY_BYTES>;
using Hash = std::array<std::uint8_t, HASH_BYTES>;

// False when libsodium cannot be initialised (fatal elsewhere: the random source needs it too).
bool ready();

// A fresh X25519 key pair from the operating system's random source.
struct KeyPair {
  Key secret;
  Key public_key;
};
KeyPair generate_key_pair();
Key public_key_of(std::span<const std::uint8_t, KEY_BYTES> secret);

// X25519(scalar, u). None for a small-order peer key (the result would be all zeros), so a peer
// can never force a secret that needs no private half.
std::optional<Key> x25519(std::span<const std::uint8_t, KEY_BYTES> scalar,
                          std::span<const std::uint8_t, KEY_BYTES> u);

Hash sha256(std::span<const std::uint8_t> data);
// The hash of `a` followed by `b`.
Hash sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
Hash hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HKDF-SHA256 into `out`; false past 255 * 32 bytes. An empty salt stands for 32 zero bytes.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// Sealing writes ciphertext then tag, so `out` needs plaintext.size() + 16 bytes; `out` may start
// at `plaintext`. False when the buffer is too small or the library refuses.
bool aead_seal(std::span<const std::uint8_t, KEY_BYTES> key,
               std::span<const std::uint8_t, NONCE_BYTES> nonce, std::span<const std::uint8_t> ad,
               std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
// Opens ciphertext+tag into `out` (sealed.size() - 16 bytes; may start at `sealed`). False when
// authentication fails or the input is shorter than a tag.
bool aead_open(std::span<const std::uint8_t, KEY_BYTES> key,
               std::span<const std::uint8_t, NONCE_BYTES> nonce, std::span<const std::uint8_t> ad,
               std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

// Constant-time comparison and wiping, for secrets.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
void wipe(std::span<std::uint8_t> secret);
void wipe(std::string& secret);

}  // namespace vendaro::crypto
