#include "input/wire/noise.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crypto/crypto.h"

namespace vendaro::input::noise {
namespace {

constexpr std::uint64_t NONCE_EXHAUSTED = std::numeric_limits<std::uint64_t>::max();

std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
  // 32 zero bits, then the counter little-endian.
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

tl::unexpected<std::string> fail(const char* text) {
  return tl::unexpected(std::string(text));
}

// Noise's HKDF with two outputs is HKDF-SHA256 with the chaining key as salt and no info.
void noise_hkdf(const Hash& ck, Bytes ikm, Hash& out1, Hash& out2) {
  std::array<std::uint8_t, 2 * HASH_LEN> okm;
  crypto::hkdf_sha256(ck, ikm, {}, okm);
  std::copy_n(okm.begin(), HASH_LEN, out1.begin());
  std::copy_n(okm.begin() + HASH_LEN, HASH_LEN, out2.begin());
  crypto::wipe(okm);
}

}  // namespace

Result<KeyPair> generate_keypair() {
  auto kp = crypto::generate_key_pair();
  KeyPair out{kp.secret, kp.public_key};
  crypto::wipe(kp.secret);
  return out;
}

Result<Key> public_key_of(Bytes private_key) {
  if (private_key.size() != DH_LEN) return fail("invalid key length");
  return crypto::public_key_of(private_key.first<DH_LEN>());
}

Result<Key> x25519(Bytes private_key, Bytes public_key) {
  if (private_key.size() != DH_LEN || public_key.size() != DH_LEN)
    return fail("invalid key length");
  auto shared = crypto::x25519(private_key.first<DH_LEN>(), public_key.first<DH_LEN>());
  if (!shared) return fail("invalid public key");
  return *shared;
}

// ---- CipherState ----

CipherState::~CipherState() {
  crypto::wipe(k_);
}

void CipherState::initialize_key(const Key& k) {
  k_ = k;
  has_key_ = true;
  n_ = 0;
}

Result<std::size_t> CipherState::encrypt_with_ad(Bytes ad, Bytes plaintext,
                                                 std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < plaintext.size()) return fail("output buffer too small");
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  if (n_ == NONCE_EXHAUSTED) return fail("nonce exhausted");
  if (out.size() < plaintext.size() + TAG_LEN) return fail("output buffer too small");
  auto nonce = noise_nonce(n_);
  if (!crypto::aead_seal(k_, nonce, ad, plaintext, out)) return fail("encryption failed");
  ++n_;
  return plaintext.size() + TAG_LEN;
}

Result<std::size_t> CipherState::decrypt_with_ad(Bytes ad, Bytes ciphertext,
                                                 std::span<std::uint8_t> out) {
  if (!has_key_) {
    if (out.size() < ciphertext.size()) return fail("output buffer too small");
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (n_ == NONCE_EXHAUSTED) return fail("nonce exhausted");
  if (ciphertext.size() < TAG_LEN) return fail("message too short");
  if (out.size() < ciphertext.size() - TAG_LEN) return fail("output buffer too small");
  auto nonce = noise_nonce(n_);
  if (!crypto::aead_open(k_, nonce, ad, ciphertext, out)) return fail("decryption failed");
  ++n_;
  return ciphertext.size() - TAG_LEN;
}

// ---- TransportState ----

Result<std::size_t> TransportState::write_message(Bytes payload, std::span<std::uint8_t> out) {
  if (payload.size() + TAG_LEN > MAX_MESSAGE_LEN) return fail("message too long");
  return send_.encrypt_with_ad({}, payload, out);
}

Result<std::size_t> TransportState::read_message(Bytes message, std::span<std::uint8_t> out) {
  if (message.size() > MAX_MESSAGE_LEN) return fail("message too long");
  return receive_.decrypt_with_ad({}, message, out);
}

// ---- SymmetricState ----

void SymmetricState::initialize(std::string_view protocol_name) {
  h_.fill(0);
  if (protocol_name.size() <= HASH_LEN) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    h_ = crypto::sha256(
        Bytes(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size()));
  }
  ck_ = h_;
  cipher_ = CipherState();
}

void SymmetricState::mix_key(Bytes ikm) {
  Hash k;
  noise_hkdf(ck_, ikm, ck_, k);
  cipher_.initialize_key(k);
  crypto::wipe(k);
}

void SymmetricState::mix_hash(Bytes data) {
  h_ = crypto::sha256(h_, data);
}

Result<std::size_t> SymmetricState::encrypt_and_hash(Bytes plaintext, std::span<std::uint8_t> out) {
  auto n = cipher_.encrypt_with_ad(h_, plaintext, out);
  if (n) mix_hash(out.first(*n));
  return n;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(Bytes ciphertext,
                                                     std::span<std::uint8_t> out) {
  // The hash covers the ciphertext, which an in-place decryption would overwrite.
  const Hash next_h = crypto::sha256(h_, ciphertext);
  auto n = cipher_.decrypt_with_ad(h_, ciphertext, out);
  if (n) h_ = next_h;
  return n;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  Hash k1, k2;
  noise_hkdf(ck_, {}, k1, k2);
  CipherState c1, c2;
  c1.initialize_key(k1);
  c2.initialize_key(k2);
  crypto::wipe(k1);
  crypto::wipe(k2);
  return {c1, c2};
}

// ---- HandshakeState ----

HandshakeState::~HandshakeState() {
  crypto::wipe(s_.private_key);
  if (e_) crypto::wipe(e_->private_key);
  if (fixed_e_) crypto::wipe(*fixed_e_);
}

Result<void> HandshakeState::dh_mix(const Key& priv, const std::optional<Key>& pub) {
  if (!pub) return fail("missing remote key");
  auto shared = x25519(priv, *pub);
  if (!shared) return tl::unexpected(shared.error());
  symmetric_.mix_key(*shared);
  crypto::wipe(*shared);
  return {};
}

Result<std::size_t> HandshakeState::write_message(Bytes payload, std::span<std::uint8_t> out) {
  if (failed_) return fail("handshake already failed");
  if (is_finished()) return fail("handshake already finished");
  if (!my_turn_to_write()) return fail("not our turn to write");
  std::size_t overhead = 0;
  switch (step_) {
    case 0:
      overhead = DH_LEN;
      break;
    case 1:
      overhead = DH_LEN + DH_LEN + TAG_LEN;
      break;
    case 2:
      overhead = DH_LEN + TAG_LEN;
      break;
  }
  std::size_t total = overhead + payload.size() + (step_ == 0 ? 0 : TAG_LEN);
  if (total > MAX_MESSAGE_LEN) return fail("message too long");
  if (out.size() < total) return fail("output buffer too small");

  failed_ = true;  // cleared once the whole message is written
  std::size_t pos = 0;
  auto write_e = [&]() -> Result<void> {
    if (fixed_e_) {
      auto pub = public_key_of(*fixed_e_);
      if (!pub) return tl::unexpected(pub.error());
      e_ = KeyPair{*fixed_e_, *pub};
    } else {
      auto kp = generate_keypair();
      if (!kp) return tl::unexpected(kp.error());
      e_ = *kp;
    }
    std::memcpy(out.data() + pos, e_->public_key.data(), DH_LEN);
    symmetric_.mix_hash(Bytes(e_->public_key));
    pos += DH_LEN;
    return {};
  };
  auto write_s = [&]() -> Result<void> {
    auto n = symmetric_.encrypt_and_hash(s_.public_key, out.subspan(pos));
    if (!n) return tl::unexpected(n.error());
    pos += *n;
    return {};
  };

  Result<void> r;
  if (step_ == 0) {
    r = write_e();
  } else if (step_ == 1) {  // responder: e, ee, s, es
    r = write_e();
    if (r) r = dh_mix(e_->private_key, re_);
    if (r) r = write_s();
    if (r) r = dh_mix(s_.private_key, re_);
  } else {  // initiator: s, se
    r = write_s();
    if (r) r = dh_mix(s_.private_key, re_);
  }
  if (!r) return tl::unexpected(r.error());
  auto n = symmetric_.encrypt_and_hash(payload, out.subspan(pos));
  if (!n) return tl::unexpected(n.error());
  pos += *n;
  failed_ = false;
  ++step_;
  return pos;
}

Result<std::size_t> HandshakeState::read_message(Bytes message,
                                                 std::span<std::uint8_t> payload_out) {
  if (failed_) return fail("handshake already failed");
  if (is_finished()) return fail("handshake already finished");
  if (my_turn_to_write()) return fail("not our turn to read");
  if (message.size() > MAX_MESSAGE_LEN) return fail("message too long");

  failed_ = true;  // cleared once the whole message is read
  std::size_t pos = 0;
  auto read_e = [&]() -> Result<void> {
    if (message.size() - pos < DH_LEN) return fail("message too short");
    Key re;
    std::memcpy(re.data(), message.data() + pos, DH_LEN);
    re_ = re;
    symmetric_.mix_hash(Bytes(re));
    pos += DH_LEN;
    return {};
  };
  auto read_s = [&]() -> Result<void> {
    std::size_t len = DH_LEN + (symmetric_.has_key() ? TAG_LEN : 0);
    if (message.size() - pos < len) return fail("message too short");
    Key rs;
    auto n = symmetric_.decrypt_and_hash(message.subspan(pos, len), rs);
    if (!n) return tl::unexpected(n.error());
    rs_ = rs;
    pos += len;
    return {};
  };

  Result<void> r;
  if (step_ == 0) {
    r = read_e();
  } else if (step_ == 1) {  // initiator reads e, ee, s, es
    r = read_e();
    if (r) r = dh_mix(e_->private_key, re_);
    if (r) r = read_s();
    if (r) r = dh_mix(e_->private_key, rs_);
  } else {  // responder reads s, se
    r = read_s();
    if (r) r = dh_mix(e_->private_key, rs_);
  }
  if (!r) return tl::unexpected(r.error());
  Bytes rest = message.subspan(pos);
  if (symmetric_.has_key() && rest.size() < TAG_LEN) return fail("message too short");
  auto n = symmetric_.decrypt_and_hash(rest, payload_out);
  if (!n) return tl::unexpected(n.error());
  failed_ = false;
  ++step_;
  return *n;
}

Result<TransportState> HandshakeState::into_transport() && {
  if (failed_ || !is_finished()) return fail("handshake not finished");
  auto [c1, c2] = symmetric_.split();
  if (initiator_) return TransportState(std::move(c1), std::move(c2));
  return TransportState(std::move(c2), std::move(c1));
}

// ---- Builder ----

Result<Builder> Builder::create(std::string_view protocol_name) {
  if (protocol_name != PROTOCOL_NAME) return fail("unsupported protocol name");
  return Builder();
}

Result<void> Builder::prologue(Bytes prologue) {
  if (prologue.size() > MAX_MESSAGE_LEN) return fail("prologue too long");
  prologue_.assign(prologue.begin(), prologue.end());
  return {};
}

Result<void> Builder::local_private_key(Bytes key) {
  if (key.size() != DH_LEN) return fail("invalid key length");
  Key k;
  std::memcpy(k.data(), key.data(), DH_LEN);
  s_ = k;
  return {};
}

Result<void> Builder::fixed_ephemeral_key_for_testing(Bytes key) {
  if (key.size() != DH_LEN) return fail("invalid key length");
  Key k;
  std::memcpy(k.data(), key.data(), DH_LEN);
  e_ = k;
  return {};
}

Result<HandshakeState> Builder::build(bool initiator) const {
  if (!s_) return fail("local static key missing");
  auto pub = public_key_of(*s_);
  if (!pub) return tl::unexpected(pub.error());
  HandshakeState hs;
  hs.initiator_ = initiator;
  hs.s_ = KeyPair{*s_, *pub};
  hs.fixed_e_ = e_;
  hs.symmetric_.initialize(PROTOCOL_NAME);
  hs.symmetric_.mix_hash(prologue_);
  return hs;
}

}  // namespace vendaro::input::noise
