#include "input/wire/noise.h"

#include "support/hex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace vendaro::input::noise {
namespace {

using ByteVec = std::vector<std::uint8_t>;

using vendaro::test::from_hex;
using vendaro::test::to_hex;

nlohmann::json read_json(const std::string& path) {
  std::ifstream f(path);
  EXPECT_TRUE(f.good()) << "cannot open " << path;
  std::stringstream ss;
  ss << f.rdbuf();
  return nlohmann::json::parse(ss.str());
}

std::string vector_dir() {
  return std::string(VENDARO_SOURCE_DIR) + "/../shared/test-vectors/";
}

std::string protocol_of(const nlohmann::json& v) {
  if (v.contains("protocol_name")) return v["protocol_name"];
  if (v.contains("name")) return v["name"];
  return "";
}

std::vector<nlohmann::json> vectors_in(const nlohmann::json& doc) {
  std::vector<nlohmann::json> out;
  auto take = [&](const nlohmann::json& list) {
    for (const auto& v : list) out.push_back(v);
  };
  if (doc.contains("sources"))
    for (const auto& s : doc["sources"]) take(s["vectors"]);
  if (doc.contains("vectors")) take(doc["vectors"]);
  return out;
}

HandshakeState make_side(const nlohmann::json& v, bool initiator) {
  const char* who = initiator ? "init_" : "resp_";
  auto b = Builder::create(protocol_of(v));
  EXPECT_TRUE(b.has_value());
  EXPECT_TRUE(b->prologue(from_hex(v.value(std::string(who) + "prologue", std::string()))));
  EXPECT_TRUE(b->local_private_key(from_hex(v[std::string(who) + "static"].get<std::string>())));
  EXPECT_TRUE(b->fixed_ephemeral_key_for_testing(
      from_hex(v[std::string(who) + "ephemeral"].get<std::string>())));
  auto hs = initiator ? b->build_initiator() : b->build_responder();
  EXPECT_TRUE(hs.has_value()) << hs.error();
  return std::move(*hs);
}

// Plays one vector through both sides; answers how many messages were checked.
std::size_t run_vector(const nlohmann::json& v) {
  auto init = make_side(v, true);
  auto resp = make_side(v, false);
  const auto& messages = v["messages"];
  std::vector<std::uint8_t> buf(MAX_MESSAGE_LEN), out(MAX_MESSAGE_LEN);
  std::optional<TransportState> ti, tr;
  std::size_t checked = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    auto payload = from_hex(messages[i]["payload"].get<std::string>());
    auto expected = from_hex(messages[i]["ciphertext"].get<std::string>());
    bool from_initiator = i % 2 == 0;
    if (i < 3) {
      auto& w = from_initiator ? init : resp;
      auto& r = from_initiator ? resp : init;
      auto n = w.write_message(payload, buf);
      EXPECT_TRUE(n.has_value()) << n.error();
      if (!n) return checked;
      EXPECT_EQ(to_hex(std::span(buf.data(), *n)), to_hex(expected));
      auto m = r.read_message(std::span(buf.data(), *n), out);
      EXPECT_TRUE(m.has_value()) << m.error();
      if (!m) return checked;
      EXPECT_EQ(to_hex(std::span(out.data(), *m)), to_hex(payload));
      if (i == 2) {
        EXPECT_TRUE(init.is_finished());
        EXPECT_TRUE(resp.is_finished());
        EXPECT_EQ(to_hex(init.handshake_hash()), to_hex(resp.handshake_hash()));
        if (v.contains("handshake_hash")) {
          EXPECT_EQ(to_hex(init.handshake_hash()), v["handshake_hash"].get<std::string>());
        }
        EXPECT_EQ(to_hex(*init.remote_static()),
                  to_hex(*public_key_of(from_hex(v["resp_static"].get<std::string>()))));
        EXPECT_EQ(to_hex(*resp.remote_static()),
                  to_hex(*public_key_of(from_hex(v["init_static"].get<std::string>()))));
        auto a = std::move(init).into_transport();
        auto b = std::move(resp).into_transport();
        EXPECT_TRUE(a && b);
        if (!a || !b) return checked;
        ti.emplace(std::move(*a));
        tr.emplace(std::move(*b));
      }
    } else {
      auto& w = from_initiator ? *ti : *tr;
      auto& r = from_initiator ? *tr : *ti;
      auto n = w.write_message(payload, buf);
      EXPECT_TRUE(n.has_value());
      if (!n) return checked;
      EXPECT_EQ(to_hex(std::span(buf.data(), *n)), to_hex(expected));
      auto m = r.read_message(std::span(buf.data(), *n), out);
      EXPECT_TRUE(m.has_value());
      if (!m) return checked;
      EXPECT_EQ(to_hex(std::span(out.data(), *m)), to_hex(payload));
    }
    ++checked;
  }
  return checked;
}

void run_file(const std::string& path) {
  auto doc = read_json(path);
  std::size_t ran = 0;
  for (const auto& v : vectors_in(doc)) {
    if (protocol_of(v) != PROTOCOL_NAME) continue;
    SCOPED_TRACE(path + " vector " + std::to_string(ran));
    EXPECT_EQ(run_vector(v), v["messages"].size());
    ++ran;
  }
  EXPECT_GT(ran, 0u) << "no " << PROTOCOL_NAME << " vectors in " << path;
}

TEST(NoiseVectors, SharedVectorsReproduce) {
  run_file(vector_dir() + "noise-xx-25519-chachapoly-sha256.json");
}

TEST(NoiseVectors, ExtraVectorFileFromEnvironment) {
  const char* extra = std::getenv("VENDARO_NOISE_VECTORS");
  if (extra == nullptr || *extra == 0) GTEST_SKIP() << "VENDARO_NOISE_VECTORS not set";
  run_file(extra);
}

TEST(CryptoPrimitives, LowOrderPublicKeyIsRefused) {
  auto kp = generate_keypair();
  ASSERT_TRUE(kp.has_value());
  Key zero{};
  auto r = x25519(kp->private_key, zero);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid public key");
  Key one{};
  one[0] = 1;
  EXPECT_FALSE(x25519(kp->private_key, one).has_value());
}

TEST(NoiseCipherState, NonceNeverWrapsOrRepeats) {
  CipherState c;
  Key k{};
  k[0] = 9;
  c.initialize_key(k);
  std::uint8_t pt[4] = {1, 2, 3, 4};
  std::uint8_t out[4 + TAG_LEN];
  c.set_nonce(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_TRUE(c.encrypt_with_ad({}, pt, out).has_value());
  EXPECT_EQ(c.nonce(), std::numeric_limits<std::uint64_t>::max());
  for (int i = 0; i < 2; ++i) {
    auto r = c.encrypt_with_ad({}, pt, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "nonce exhausted");
    EXPECT_EQ(c.nonce(), std::numeric_limits<std::uint64_t>::max());
  }
  CipherState d;
  d.initialize_key(k);
  d.set_nonce(std::numeric_limits<std::uint64_t>::max());
  auto r = d.decrypt_with_ad({}, out, pt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nonce exhausted");
}

TEST(NoiseCipherState, FailedDecryptionKeepsTheCounter) {
  CipherState a, b;
  Key k{};
  a.initialize_key(k);
  b.initialize_key(k);
  std::uint8_t pt[3] = {5, 6, 7}, ct[3 + TAG_LEN], back[3];
  ASSERT_TRUE(a.encrypt_with_ad({}, pt, ct));
  ct[0] ^= 0x80;
  auto bad = b.decrypt_with_ad({}, ct, back);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "decryption failed");
  EXPECT_EQ(b.nonce(), 0u);
  ct[0] ^= 0x80;
  EXPECT_TRUE(b.decrypt_with_ad({}, ct, back).has_value());
  EXPECT_EQ(b.nonce(), 1u);
}

struct Pair {
  HandshakeState init;
  HandshakeState resp;
};

Pair fresh_pair(std::string_view prologue_i = "p", std::string_view prologue_r = "p") {
  auto make = [](std::string_view prologue, bool initiator) {
    auto b = Builder::create(PROTOCOL_NAME);
    auto kp = b->generate_keypair();
    EXPECT_TRUE(b->local_private_key(kp->private_key));
    EXPECT_TRUE(b->prologue(
        Bytes(reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size())));
    return initiator ? *b->build_initiator() : *b->build_responder();
  };
  return {make(prologue_i, true), make(prologue_r, false)};
}

TEST(NoiseHandshake, MessageSizesAndTurns) {
  auto p = fresh_pair();
  std::vector<std::uint8_t> buf(MAX_MESSAGE_LEN), out(MAX_MESSAGE_LEN);
  EXPECT_FALSE(p.resp.write_message({}, buf).has_value());
  auto n1 = p.init.write_message({}, buf);
  ASSERT_TRUE(n1);
  EXPECT_EQ(*n1, 32u);
  EXPECT_FALSE(p.init.write_message({}, buf).has_value());
  ASSERT_TRUE(p.resp.read_message(std::span(buf.data(), *n1), out));
  std::uint8_t hello[8] = {0, 2, 4, 0, 'd', 'e', 's', 'k'};
  auto n2 = p.resp.write_message(hello, buf);
  ASSERT_TRUE(n2);
  EXPECT_EQ(*n2, 96u + 8);
  auto m2 = p.init.read_message(std::span(buf.data(), *n2), out);
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m2, 8u);
  auto n3 = p.init.write_message(hello, buf);
  ASSERT_TRUE(n3);
  EXPECT_EQ(*n3, 64u + 8);
  ASSERT_TRUE(p.resp.read_message(std::span(buf.data(), *n3), out));
  EXPECT_EQ(p.init.handshake_hash(), p.resp.handshake_hash());
}

TEST(NoiseHandshake, DifferentProloguesFailOnMessageTwo) {
  auto p = fresh_pair("one", "two");
  std::vector<std::uint8_t> buf(MAX_MESSAGE_LEN), out(MAX_MESSAGE_LEN);
  auto n1 = p.init.write_message({}, buf);
  ASSERT_TRUE(p.resp.read_message(std::span(buf.data(), *n1), out));
  auto n2 = p.resp.write_message({}, buf);
  auto r = p.init.read_message(std::span(buf.data(), *n2), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "decryption failed");
  EXPECT_FALSE(p.init.write_message({}, buf).has_value());
  EXPECT_FALSE(std::move(p.init).into_transport().has_value());
}

TEST(NoiseHandshake, TruncatedAndCorruptMessagesFail) {
  std::vector<std::uint8_t> buf(MAX_MESSAGE_LEN), out(MAX_MESSAGE_LEN);
  {
    auto p = fresh_pair();
    auto r = p.resp.read_message(std::span(buf.data(), 31), out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "message too short");
  }
  // Message 2 cut at every length below its full size is refused.
  auto p = fresh_pair();
  auto n1 = p.init.write_message({}, buf);
  ASSERT_TRUE(p.resp.read_message(std::span(buf.data(), *n1), out));
  auto n2 = p.resp.write_message({}, buf);
  for (std::size_t len = 0; len < *n2; ++len) {
    auto copy = p.init;
    EXPECT_FALSE(copy.read_message(std::span(buf.data(), len), out).has_value()) << len;
  }
  // A flipped bit in message 3 fails authentication.
  auto init_copy = p.init;
  ASSERT_TRUE(init_copy.read_message(std::span(buf.data(), *n2), out));
  auto n3 = init_copy.write_message({}, buf);
  ASSERT_TRUE(n3);
  buf[5] ^= 1;
  EXPECT_FALSE(p.resp.read_message(std::span(buf.data(), *n3), out).has_value());
}

TEST(NoiseBuilder, Errors) {
  EXPECT_EQ(Builder::create("Noise_NN_25519_ChaChaPoly_SHA256").error(),
            "unsupported protocol name");
  auto b = Builder::create(PROTOCOL_NAME);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->build_initiator().error(), "local static key missing");
  std::uint8_t short_key[31] = {};
  EXPECT_EQ(b->local_private_key(short_key).error(), "invalid key length");
}

}  // namespace
}  // namespace vendaro::input::noise
