#include "audio/wire/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/wire/datagram.h"
#include "support/hex.h"

namespace vendaro::audio {
namespace {

using vendaro::test::from_hex;
using vendaro::test::to_hex;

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
