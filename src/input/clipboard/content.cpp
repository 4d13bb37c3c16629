#include "input/clipboard/content.h"

#include <cstring>
#include <string>

namespace vendaro::input::clipboard {
namespace {

// SipHash state fed byte by byte, so a prefix and the content need no joined copy.
template <int C, int D>
class SipHash {
 public:
  SipHash(std::uint64_t k0, std::uint64_t k1) {
    v0_ ^= k0;
    v1_ ^= k1;
    v2_ ^= k0;
    v3_ ^= k1;
  }
  void update(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      tail_ |= static_cast<std::uint64_t>(b) << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        absorb(tail_);
        tail_ = 0;
      }
    }
  }
  std::uint64_t finish() {
    absorb(tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void absorb(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

using SipHash13 = SipHash<1, 3>;

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  SipHash13 h(0, 0);
  h.update(bytes);
  return h.finish();
}

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHash<2, 4> h(k0, k1);
  h.update(bytes);
  return h.finish();
}

std::string ClipboardContent::describe() const {
  if (kind == Kind::empty) return "an empty clipboard";
  if (kind == Kind::image) return "a " + std::to_string(bytes.size() / 1024) + " KiB image";
  return std::to_string(bytes.size()) + " bytes of text";
}

std::optional<std::uint64_t> ClipboardContent::hash() const {
  if (is_empty()) return std::nullopt;
  SipHash13 h(0, 0);
  std::uint8_t prefix[9];
  prefix[0] = kind == Kind::image ? 1 : 0;
  std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) prefix[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(prefix);
  h.update(bytes);
  return h.finish();
}

}  // namespace vendaro::input::clipboard
