#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Noise_XX_25519_ChaChaPoly_SHA256 on libsodium: the handshake and transport state machines, no
// I/O. Errors are short lower-case texts that callers put into their own sentences.
namespace vendaro::input::noise {

inline constexpr std::size_t DH_LEN = 32;
inline constexpr std::size_t HASH_LEN = 32;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t MAX_MESSAGE_LEN = 65535;
inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, HASH_LEN>;
using Bytes = std::span<const std::uint8_t>;

template <class T>
using Result = tl::expected<T, std::string>;

// ---- primitives ----

struct KeyPair {
  Key private_key{};
  Key public_key{};
};

// A fresh X25519 key pair from the operating system's random source.
Result<KeyPair> generate_keypair();
// The X25519 public key of a private key (the base-point multiple).
Result<Key> public_key_of(Bytes private_key);
// X25519; a low-order public key (all-zero shared secret) is refused, so a peer can never claim a
// key that needs no private half.
Result<Key> x25519(Bytes private_key, Bytes public_key);

// ---- Noise objects ----

// A key and a 64-bit message counter. The counter never wraps: at 2^64-1 (reserved by Noise)
// every further use fails, so no nonce is ever used twice.
class CipherState {
 public:
  CipherState() = default;
  ~CipherState();
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  void initialize_key(const Key& k);
  bool has_key() const { return has_key_; }
  void set_nonce(std::uint64_t n) { n_ = n; }
  std::uint64_t nonce() const { return n_; }

  // Writes into `out` (capacity checked) and answers the length written. Without a key the
  // plaintext is copied through, as Noise does before the first DH.
  Result<std::size_t> encrypt_with_ad(Bytes ad, Bytes plaintext, std::span<std::uint8_t> out);
  // A failed decryption leaves the counter where it was.
  Result<std::size_t> decrypt_with_ad(Bytes ad, Bytes ciphertext, std::span<std::uint8_t> out);

 private:
  Key k_{};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

// The two cipher states after the handshake, one per direction.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive)
      : send_(std::move(send)), receive_(std::move(receive)) {}

  // Seals one transport message (payload + TAG_LEN bytes) into `out`.
  Result<std::size_t> write_message(Bytes payload, std::span<std::uint8_t> out);
  // Opens one transport message into `out`.
  Result<std::size_t> read_message(Bytes message, std::span<std::uint8_t> out);

  std::uint64_t sending_nonce() const { return send_.nonce(); }
  std::uint64_t receiving_nonce() const { return receive_.nonce(); }
  void set_sending_nonce(std::uint64_t n) { send_.set_nonce(n); }
  void set_receiving_nonce(std::uint64_t n) { receive_.set_nonce(n); }

 private:
  CipherState send_;
  CipherState receive_;
};

class SymmetricState {
 public:
  void initialize(std::string_view protocol_name);
  void mix_key(Bytes ikm);
  void mix_hash(Bytes data);
  Result<std::size_t> encrypt_and_hash(Bytes plaintext, std::span<std::uint8_t> out);
  Result<std::size_t> decrypt_and_hash(Bytes ciphertext, std::span<std::uint8_t> out);
  // (initiator-to-responder, responder-to-initiator)
  std::pair<CipherState, CipherState> split() const;
  const Hash& h() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }

 private:
  Hash ck_{};
  Hash h_{};
  CipherState cipher_;
};

// The XX pattern: -> e; <- e, ee, s, es; -> s, se. Messages alternate, initiator first.
class HandshakeState {
 public:
  ~HandshakeState();
  HandshakeState(const HandshakeState&) = default;
  HandshakeState& operator=(const HandshakeState&) = default;

  // Writes the next handshake message carrying `payload` into `out`; answers its length.
  Result<std::size_t> write_message(Bytes payload, std::span<std::uint8_t> out);
  // Reads the next handshake message; its payload goes into `payload_out`; answers the payload
  // length. Any failure leaves the state unusable.
  Result<std::size_t> read_message(Bytes message, std::span<std::uint8_t> payload_out);

  bool is_initiator() const { return initiator_; }
  bool is_finished() const { return step_ == 3; }
  bool my_turn_to_write() const {
    return !failed_ && !is_finished() && (step_ % 2 == 0) == initiator_;
  }
  std::optional<Key> remote_static() const { return rs_; }
  const Hash& handshake_hash() const { return symmetric_.h(); }

  // Only once the three messages are through.
  Result<TransportState> into_transport() &&;

 private:
  friend class Builder;
  HandshakeState() = default;
  Result<void> dh_mix(const Key& priv, const std::optional<Key>& pub);

  SymmetricState symmetric_;
  bool initiator_ = false;
  KeyPair s_;
  std::optional<KeyPair> e_;
  std::optional<Key> fixed_e_;
  std::optional<Key> rs_;
  std::optional<Key> re_;
  int step_ = 0;
  bool failed_ = false;
};

// Sets up a handshake: protocol name, prologue, local static key.
class Builder {
 public:
  // Refuses every protocol name other than PROTOCOL_NAME.
  static Result<Builder> create(std::string_view protocol_name);

  Result<void> prologue(Bytes prologue);
  Result<void> local_private_key(Bytes key);
  // Test vectors fix the ephemeral key; real handshakes never call this.
  Result<void> fixed_ephemeral_key_for_testing(Bytes key);
  Result<KeyPair> generate_keypair() const { return noise::generate_keypair(); }

  Result<HandshakeState> build_initiator() const { return build(true); }
  Result<HandshakeState> build_responder() const { return build(false); }

 private:
  Builder() = default;
  Result<HandshakeState> build(bool initiator) const;

  std::vector<std::uint8_t> prologue_;
  std::optional<Key> s_;
  std::optional<Key> e_;
};

}  // namespace vendaro::input::noise
