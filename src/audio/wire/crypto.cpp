#include "audio/wire/crypto.h"

#include <algorithm>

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

}  // namespace

tl::expected<SessionKey, std::string> derive_session_key(std::span<const std::uint8_t, 32> shared,
                                                         const PublicKey& sender_public,
                                                         const PublicKey& receiver_public) {
  std::array<std::uint8_t, HANDSHAKE_INFO_LABEL.size() + 2 * PUBLIC_KEY_BYTES> info{};
  auto it = std::copy(HANDSHAKE_INFO_LABEL.begin(), HANDSHAKE_INFO_LABEL.end(), info.begin());
  it = std::copy(sender_public.begin(), sender_public.end(), it);
  std::copy(receiver_public.begin(), receiver_public.end(), it);
  SessionKey key{};
  if (!crypto::hkdf_sha256(HANDSHAKE_SALT_LABEL, shared, info, key)) {
    return tl::unexpected(std::string("HKDF expand failed"));
  }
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
  return crypto::equal(plain, expected);
}

}  // namespace vendaro::audio
