#include "crypto/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/random.h"

namespace vendaro::crypto {
namespace {

// libsodium wants a pointer even for an empty input.
const unsigned char* bytes(std::span<const std::uint8_t> s) {
  static const unsigned char none = 0;
  return s.empty() ? &none : s.data();
}

}  // namespace

bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

KeyPair generate_key_pair() {
  KeyPair kp{};
  core::random_bytes(kp.secret);
  kp.public_key = public_key_of(kp.secret);
  return kp;
}

Key public_key_of(std::span<const std::uint8_t, KEY_BYTES> secret) {
  ready();
  Key pk{};
  crypto_scalarmult_curve25519_base(pk.data(), secret.data());
  return pk;
}

std::optional<Key> x25519(std::span<const std::uint8_t, KEY_BYTES> scalar,
                          std::span<const std::uint8_t, KEY_BYTES> u) {
  ready();
  Key out{};
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), u.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

Hash sha256(std::span<const std::uint8_t> data) {
  ready();
  Hash out;
  crypto_hash_sha256(out.data(), bytes(data), data.size());
  return out;
}

Hash sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  ready();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, bytes(a), a.size());
  crypto_hash_sha256_update(&st, bytes(b), b.size());
  Hash out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Hash hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  ready();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, bytes(key), key.size());
  crypto_auth_hmacsha256_update(&st, bytes(data), data.size());
  Hash out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  ready();
  if (out.size() > 255 * HASH_BYTES) return false;

  // Extract: an empty salt stands for HashLen zero bytes, which HMAC pads to the same key.
  Hash prk = hmac_sha256(salt, ikm);
  Hash t{};
  crypto_auth_hmacsha256_state st;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&st, t.data(), t.size());
    crypto_auth_hmacsha256_update(&st, bytes(info), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, t.data());
    std::size_t n = std::min(HASH_BYTES, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(t.data(), t.size());
  sodium_memzero(&st, sizeof st);
  return true;
}

bool aead_seal(std::span<const std::uint8_t, KEY_BYTES> key,
               std::span<const std::uint8_t, NONCE_BYTES> nonce, std::span<const std::uint8_t> ad,
               std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() < plaintext.size() + TAG_BYTES) return false;
  if (!ready()) return false;
  unsigned long long written = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, bytes(plaintext),
                                                     plaintext.size(), bytes(ad), ad.size(),
                                                     nullptr, nonce.data(), key.data());
  return rc == 0 && written == plaintext.size() + TAG_BYTES;
}

bool aead_open(std::span<const std::uint8_t, KEY_BYTES> key,
               std::span<const std::uint8_t, NONCE_BYTES> nonce, std::span<const std::uint8_t> ad,
               std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < TAG_BYTES || out.size() < sealed.size() - TAG_BYTES) return false;
  if (!ready()) return false;
  unsigned long long written = 0;
  unsigned char none = 0;
  unsigned char* m = out.empty() ? &none : out.data();
  int rc =
      crypto_aead_chacha20poly1305_ietf_decrypt(m, &written, nullptr, sealed.data(), sealed.size(),
                                                bytes(ad), ad.size(), nonce.data(), key.data());
  return rc == 0 && written == sealed.size() - TAG_BYTES;
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && sodium_memcmp(bytes(a), bytes(b), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

}  // namespace vendaro::crypto
