#include "audio/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/random.h"

namespace vendaro::audio {
namespace {

constexpr bool tail_nonzero(const Nonce& n) {
  return n[8] != 0 || n[9] != 0 || n[10] != 0 || n[11] != 0;
}

static_assert(tail_nonzero(RECEIVER_CONFIRM_NONCE) && tail_nonzero(SENDER_CONFIRM_NONCE) &&
                  tail_nonzero(SENDER_INFO_NONCE),
              "a fixed nonce could collide with a datagram nonce");
static_assert(RECEIVER_CONFIRM_NONCE != SENDER_CONFIRM_NONCE &&
                  RECEIVER_CONFIRM_NONCE != SENDER_INFO_NONCE &&
                  SENDER_CONFIRM_NONCE != SENDER_INFO_NONCE,
              "fixed nonces must differ");
static_assert(RECEIVER_CONFIRM_TOKEN != SENDER_CONFIRM_TOKEN, "tokens must differ");

constexpr std::size_t HASH_BYTES = crypto_auth_hmacsha256_BYTES;

// libsodium wants a pointer even for an empty input.
const unsigned char* bytes(std::span<const std::uint8_t> s) {
  static const unsigned char none = 0;
  return s.empty() ? &none : s.data();
}

}  // namespace

bool crypto_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

KeyPair generate_key_pair() {
  KeyPair kp{};
  core::random_bytes(kp.secret);
  kp.public_key = public_key_of(kp.secret);
  return kp;
}

PublicKey public_key_of(const SecretKey& secret) {
  crypto_ready();
  PublicKey pk{};
  crypto_scalarmult_curve25519_base(pk.data(), secret.data());
  return pk;
}

std::optional<std::array<std::uint8_t, 32>> x25519(std::span<const std::uint8_t, 32> scalar,
                                                   std::span<const std::uint8_t, 32> u) {
  crypto_ready();
  std::array<std::uint8_t, 32> out{};
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), u.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

tl::expected<void, std::string> hkdf_sha256(std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> ikm,
                                            std::span<const std::uint8_t> info,
                                            std::span<std::uint8_t> out) {
  crypto_ready();
  if (out.size() > 255 * HASH_BYTES) return tl::unexpected(std::string("HKDF expand failed"));

  // Extract: an empty salt stands for HashLen zero bytes, which HMAC pads to the same key.
  std::array<std::uint8_t, HASH_BYTES> prk{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, bytes(salt), salt.size());
  crypto_auth_hmacsha256_update(&st, bytes(ikm), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.data());

  std::array<std::uint8_t, HASH_BYTES> t{};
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
  return {};
}

bool aead_seal(std::span<const std::uint8_t, KEY_BYTES> key,
               std::span<const std::uint8_t, NONCE_BYTES> nonce, std::span<const std::uint8_t> ad,
               std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() < plaintext.size() + TAG_BYTES) return false;
  if (!crypto_ready()) return false;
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
  if (!crypto_ready()) return false;
  unsigned long long written = 0;
  unsigned char none = 0;
  unsigned char* m = out.empty() ? &none : out.data();
  int rc =
      crypto_aead_chacha20poly1305_ietf_decrypt(m, &written, nullptr, sealed.data(), sealed.size(),
                                                bytes(ad), ad.size(), nonce.data(), key.data());
  return rc == 0 && written == sealed.size() - TAG_BYTES;
}

tl::expected<SessionKey, std::string> derive_session_key(std::span<const std::uint8_t, 32> shared,
                                                         const PublicKey& sender_public,
                                                         const PublicKey& receiver_public) {
  std::array<std::uint8_t, HANDSHAKE_INFO_LABEL.size() + 2 * PUBLIC_KEY_BYTES> info{};
  auto it = std::copy(HANDSHAKE_INFO_LABEL.begin(), HANDSHAKE_INFO_LABEL.end(), info.begin());
  it = std::copy(sender_public.begin(), sender_public.end(), it);
  std::copy(receiver_public.begin(), receiver_public.end(), it);
  SessionKey key{};
  auto r = hkdf_sha256(HANDSHAKE_SALT_LABEL, shared, info, key);
  if (!r) return tl::unexpected(r.error());
  return key;
}

ConfirmationAd confirmation_ad(const PublicKey& sender_public, const PublicKey& receiver_public) {
  ConfirmationAd ad{};
  std::copy(sender_public.begin(), sender_public.end(), ad.begin());
  std::copy(receiver_public.begin(), receiver_public.end(), ad.begin() + PUBLIC_KEY_BYTES);
  return ad;
}

tl::expected<KeyConfirmation, std::string> seal_key_confirmation(const SessionKey& key,
                                                                 const Nonce& nonce,
                                                                 const ConfirmToken& token,
                                                                 const ConfirmationAd& ad) {
  KeyConfirmation out{};
  if (!aead_seal(key, nonce, ad, token, out)) {
    return tl::unexpected(std::string("Confirm encrypt failed"));
  }
  return out;
}

bool open_key_confirmation(const SessionKey& key, const Nonce& nonce, const ConfirmToken& expected,
                           const ConfirmationAd& ad, std::span<const std::uint8_t> received) {
  if (received.size() != KEY_CONFIRMATION_BYTES) return false;
  ConfirmToken plain{};
  if (!aead_open(key, nonce, ad, received, plain)) return false;
  return sodium_memcmp(plain.data(), expected.data(), plain.size()) == 0;
}

}  // namespace vendaro::audio
