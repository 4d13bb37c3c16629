#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/crypto.h"

namespace vendaro::audio {

// The version of the stream handshake's audio protocol and of every datagram.
inline constexpr std::uint8_t AUDIO_PROTOCOL_VERSION = 3;

inline constexpr std::size_t KEY_BYTES = crypto::KEY_BYTES;
inline constexpr std::size_t PUBLIC_KEY_BYTES = crypto::KEY_BYTES;
inline constexpr std::size_t NONCE_BYTES = crypto::NONCE_BYTES;
inline constexpr std::size_t TAG_BYTES = crypto::TAG_BYTES;
inline constexpr std::size_t CONFIRM_TOKEN_BYTES = 9;
inline constexpr std::size_t KEY_CONFIRMATION_BYTES = CONFIRM_TOKEN_BYTES + TAG_BYTES;  // 25
inline constexpr std::size_t CONFIRMATION_AD_BYTES = 2 * PUBLIC_KEY_BYTES;              // 64

using SessionKey = std::array<std::uint8_t, KEY_BYTES>;
using PublicKey = std::array<std::uint8_t, PUBLIC_KEY_BYTES>;
using SecretKey = std::array<std::uint8_t, KEY_BYTES>;
using Nonce = std::array<std::uint8_t, NONCE_BYTES>;
using ConfirmToken = std::array<std::uint8_t, CONFIRM_TOKEN_BYTES>;
using KeyConfirmation = std::array<std::uint8_t, KEY_CONFIRMATION_BYTES>;
using ConfirmationAd = std::array<std::uint8_t, CONFIRMATION_AD_BYTES>;

namespace detail {
template <std::size_t N>
constexpr std::array<std::uint8_t, N - 1> ascii(const char (&s)[N]) {
  std::array<std::uint8_t, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(s[i]);
  return out;
}
}  // namespace detail

// Fixed values of the stream handshake; both ends must hold the same bytes.
inline constexpr auto HANDSHAKE_SALT_LABEL = detail::ascii("vendaro-audio-salt");    // 18
inline constexpr auto HANDSHAKE_INFO_LABEL = detail::ascii("vendaro-audio-stream");  // 20
inline constexpr ConfirmToken RECEIVER_CONFIRM_TOKEN = detail::ascii("RECV-CONF");
inline constexpr ConfirmToken SENDER_CONFIRM_TOKEN = detail::ascii("SEND-CONF");
// Datagram nonces end in four zero bytes; these never do, so no nonce repeats under one key.
inline constexpr Nonce RECEIVER_CONFIRM_NONCE = detail::ascii("VD-RECV-CONF");
inline constexpr Nonce SENDER_CONFIRM_NONCE = detail::ascii("VD-SEND-CONF");
inline constexpr Nonce SENDER_INFO_NONCE = detail::ascii("VD-SEND-INFO");

static_assert(HANDSHAKE_SALT_LABEL.size() == 18);
static_assert(HANDSHAKE_INFO_LABEL.size() == 20);

using crypto::aead_open;
using crypto::aead_seal;
using crypto::generate_key_pair;
using crypto::KeyPair;
using crypto::public_key_of;
using crypto::x25519;

// The stream key: HKDF-SHA256 with the salt label over the X25519 secret, info = info label,
// sender's public key, receiver's public key. Error: "HKDF expand failed".
tl::expected<SessionKey, std::string> derive_session_key(std::span<const std::uint8_t, 32> shared,
                                                         const PublicKey& sender_public,
                                                         const PublicKey& receiver_public);

// The associated data of both confirmations: sender's public key, then the receiver's.
ConfirmationAd confirmation_ad(const PublicKey& sender_public, const PublicKey& receiver_public);

// Error: "Confirm encrypt failed".
tl::expected<KeyConfirmation, std::string> seal_key_confirmation(const SessionKey& key,
                                                                 const Nonce& nonce,
                                                                 const ConfirmToken& token,
                                                                 const ConfirmationAd& ad);
// True only when `received` authenticates and opens to exactly `expected`.
bool open_key_confirmation(const SessionKey& key, const Nonce& nonce, const ConfirmToken& expected,
                           const ConfirmationAd& ad, std::span<const std::uint8_t> received);

}  // namespace vendaro::audio
