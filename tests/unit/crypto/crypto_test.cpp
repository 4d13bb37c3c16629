#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <vector>

#include "support/hex.h"

namespace vendaro::crypto {
namespace {

using vendaro::test::from_hex;
using vendaro::test::to_hex;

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
  crypto::Key alice = arr32(s["alice_priv"]);
  crypto::Key bob = arr32(s["bob_priv"]);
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
  EXPECT_FALSE(hkdf_sha256({}, {}, {}, out));
  EXPECT_TRUE(hkdf_sha256({}, {}, {}, std::span(out).first(255 * 32)));
}

TEST(X25519, SmallOrderKeysGiveNoSecret) {
  const auto own = generate_key_pair();
  // The identity, the point of order two and a point of order eight (RFC 7748 and the
  // libsodium blocklist): each would make the shared secret all zeros.
  for (const char* hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_FALSE(x25519(own.secret, arr32(hex))) << hex;
  }
}

TEST(CryptoVectors, HkdfExtractStepMatchesRfc5869) {
  for (const auto& c : vectors()["rfc5869_hkdf_sha256"]["cases"]) {
    auto salt = from_hex(c["salt"].get<std::string>());
    std::vector<std::uint8_t> zero(32, 0);
    auto prk = hmac_sha256(salt.empty() ? zero : salt, from_hex(c["ikm"].get<std::string>()));
    EXPECT_EQ(to_hex(prk), c["prk"].get<std::string>()) << c["id"];
  }
}

}  // namespace
}  // namespace vendaro::crypto
