#include "audio/crypto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "audio/datagram.h"
#include "unit/audio/helpers/hex.h"

namespace vendaro::audio {
namespace {

using test::from_hex;
using test::to_hex;

const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(VENDARO_SOURCE_DIR "/../shared/test-vectors/rfc-crypto.json");
    return nlohmann::json::parse(in);
  }();
  return v;
}

std::array<std::uint8_t, 32> arr32(const std::string& hex) {
  auto v = from_hex(hex);
  std::array<std::uint8_t, 32> a{};
  std::copy_n(v.begin(), 32, a.begin());
  return a;
}

TEST(CryptoVectors, X25519Rfc7748Section52) {
  for (const auto& c : vectors()["rfc7748_x25519"]["section_5_2"]) {
    auto out = x25519(arr32(c["scalar"]), arr32(c["u_in"]));
    ASSERT_TRUE(out);
    EXPECT_EQ(to_hex(*out), c["u_out"].get<std::string>());
  }
}

TEST(CryptoVectors, X25519Iterated) {
  const auto& it = vectors()["rfc7748_x25519"]["section_5_2_iterated"];
  auto k = arr32(it["start_k_and_u"]);
  auto u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto next = x25519(k, u);
    ASSERT_TRUE(next);
    u = k;
    k = *next;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), it["after_1"].get<std::string>());
    }
  }
  EXPECT_EQ(to_hex(k), it["after_1000"].get<std::string>());
}

TEST(CryptoVectors, X25519KeyAgreementSection61) {
  const auto& s = vectors()["rfc7748_x25519"]["section_6_1"];
  SecretKey alice = arr32(s["alice_priv"]);
  SecretKey bob = arr32(s["bob_priv"]);
  EXPECT_EQ(to_hex(public_key_of(alice)), s["alice_pub"].get<std::string>());
  EXPECT_EQ(to_hex(public_key_of(bob)), s["bob_pub"].get<std::string>());
  auto k1 = x25519(alice, public_key_of(bob));
  auto k2 = x25519(bob, public_key_of(alice));
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  EXPECT_EQ(to_hex(*k1), s["shared_K_COMPUTED_not_from_stored_source"].get<std::string>());
}

TEST(CryptoVectors, ChaCha20Poly1305Rfc8439) {
  const auto& v = vectors()["rfc8439_aead_chacha20_poly1305"];
  auto key = from_hex(v["key"].get<std::string>());
  auto nonce = from_hex(v["nonce"].get<std::string>());
  auto ad = from_hex(v["aad"].get<std::string>());
  auto plain = from_hex(v["plaintext"].get<std::string>());
  std::vector<std::uint8_t> sealed(plain.size() + TAG_BYTES);
  ASSERT_TRUE(aead_seal(std::span<const std::uint8_t, 32>(key.data(), 32),
                        std::span<const std::uint8_t, 12>(nonce.data(), 12), ad, plain, sealed));
  EXPECT_EQ(to_hex(std::span(sealed).first(plain.size())), v["ciphertext"].get<std::string>());
  EXPECT_EQ(to_hex(std::span(sealed).last(TAG_BYTES)), v["tag"].get<std::string>());

  std::vector<std::uint8_t> opened(plain.size());
  ASSERT_TRUE(aead_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                        std::span<const std::uint8_t, 12>(nonce.data(), 12), ad, sealed, opened));
  EXPECT_EQ(opened, plain);

  for (std::size_t flip : {std::size_t{0}, plain.size(), sealed.size() - 1}) {
    auto bad = sealed;
    bad[flip] ^= 1;
    EXPECT_FALSE(aead_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                           std::span<const std::uint8_t, 12>(nonce.data(), 12), ad, bad, opened))
        << "byte " << flip;
  }
}

TEST(CryptoVectors, HkdfSha256Rfc5869) {
  for (const auto& c : vectors()["rfc5869_hkdf_sha256"]["cases"]) {
    auto ikm = from_hex(c["ikm"].get<std::string>());
    auto salt = from_hex(c["salt"].get<std::string>());
    auto info = from_hex(c["info"].get<std::string>());
    std::vector<std::uint8_t> okm(c["L"].get<std::size_t>());
    ASSERT_TRUE(hkdf_sha256(salt, ikm, info, okm)) << c["id"];
    EXPECT_EQ(to_hex(okm), c["okm"].get<std::string>()) << c["id"];
  }
}

TEST(Hkdf, RefusesMoreThan255Blocks) {
  std::vector<std::uint8_t> out(255 * 32 + 1);
  auto r = hkdf_sha256({}, {}, {}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HKDF expand failed");
}

TEST(X25519, SmallOrderPointGivesNoSecret) {
  SecretKey s{};
  s[0] = 9;
  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(x25519(s, zero));
}

TEST(SessionKey, BothSidesDeriveTheSameKeyAndOrderMatters) {
  KeyPair sender = generate_key_pair();
  KeyPair receiver = generate_key_pair();
  auto s1 = x25519(sender.secret, receiver.public_key);
  auto s2 = x25519(receiver.secret, sender.public_key);
  ASSERT_TRUE(s1 && s2);
  auto k1 = derive_session_key(*s1, sender.public_key, receiver.public_key);
  auto k2 = derive_session_key(*s2, sender.public_key, receiver.public_key);
  auto swapped = derive_session_key(*s1, receiver.public_key, sender.public_key);
  ASSERT_TRUE(k1 && k2 && swapped);
  EXPECT_EQ(*k1, *k2);
  EXPECT_NE(*k1, *swapped);
}

TEST(KeyConfirmation, OpensOnlyToTheExpectedTokenUnderTheSameKeyNonceAndAd) {
  SessionKey key{};
  key[0] = 1;
  SessionKey other{};
  other[0] = 2;
  ConfirmationAd ad{};
  ad[5] = 7;
  auto sealed = seal_key_confirmation(key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN, ad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 25u);
  EXPECT_TRUE(
      open_key_confirmation(key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN, ad, *sealed));
  EXPECT_FALSE(
      open_key_confirmation(other, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN, ad, *sealed));
  EXPECT_FALSE(
      open_key_confirmation(key, SENDER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN, ad, *sealed));
  EXPECT_FALSE(
      open_key_confirmation(key, RECEIVER_CONFIRM_NONCE, SENDER_CONFIRM_TOKEN, ad, *sealed));
  ConfirmationAd other_ad = ad;
  other_ad[0] ^= 1;
  EXPECT_FALSE(open_key_confirmation(key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN, other_ad,
                                     *sealed));
  EXPECT_FALSE(open_key_confirmation(key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN, ad,
                                     std::span(*sealed).first(24)));
  KeyConfirmation zeros{};
  EXPECT_FALSE(
      open_key_confirmation(key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN, ad, zeros));
}

TEST(Nonces, FixedNoncesNeverMeetADatagramNonce) {
  // Datagram nonces are stream id, sequence number, then four zero bytes: any nonce whose tail
  // is not zero lies outside that space, whatever the stream id and sequence number.
  for (const Nonce& n : {RECEIVER_CONFIRM_NONCE, SENDER_CONFIRM_NONCE, SENDER_INFO_NONCE}) {
    EXPECT_FALSE(std::all_of(n.begin() + 8, n.end(), [](std::uint8_t b) { return b == 0; }));
    std::uint32_t id = n[0] | n[1] << 8 | n[2] << 16 | static_cast<std::uint32_t>(n[3]) << 24;
    std::uint32_t seq = n[4] | n[5] << 8 | n[6] << 16 | static_cast<std::uint32_t>(n[7]) << 24;
    EXPECT_NE(datagram_nonce(id, seq), n);
  }
  EXPECT_NE(RECEIVER_CONFIRM_NONCE, SENDER_CONFIRM_NONCE);
  EXPECT_NE(SENDER_CONFIRM_NONCE, SENDER_INFO_NONCE);
  EXPECT_NE(RECEIVER_CONFIRM_NONCE, SENDER_INFO_NONCE);
  EXPECT_NE(RECEIVER_CONFIRM_TOKEN, SENDER_CONFIRM_TOKEN);
}

}  // namespace
}  // namespace vendaro::audio
