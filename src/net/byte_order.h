#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

// Fixed-width integers in wire byte order, over raw bytes; no I/O.
namespace vendaro::net {

namespace detail {
// A little-endian host copies values as they lie in memory; any other swaps byte by byte.
inline constexpr bool native_le = std::endian::native == std::endian::little;
}  // namespace detail

inline std::uint16_t load_le16(const std::uint8_t* p) {
  if constexpr (detail::native_le) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
  }
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  if constexpr (detail::native_le) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  if constexpr (detail::native_le) {
    std::memcpy(p, &v, sizeof v);
  } else {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  }
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (detail::native_le) {
    std::memcpy(p, &v, sizeof v);
  } else {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
  }
}
inline std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Appends little-endian values to a byte vector. Byte-wise push_back is the fastest append a
// vector has for a few bytes (insert and resize go out of line); each value takes the vector's
// address once, since a byte store may alias the reference held in this writer.
class LeWriter {
 public:
  explicit LeWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    auto& out = out_;
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    auto& out = out_;
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 24));
  }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    out_.insert(out_.end(), p, p + s.size());
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// A bounds-checked little-endian reader: every read answers false, and takes nothing, when too
// few bytes are left.
class LeReader {
 public:
  explicit LeReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  bool u8(std::uint8_t& v) {
    if (rest_.empty()) return false;
    v = rest_[0];
    rest_ = rest_.subspan(1);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (rest_.size() < 2) return false;
    v = load_le16(rest_.data());
    rest_ = rest_.subspan(2);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (rest_.size() < 4) return false;
    v = load_le32(rest_.data());
    rest_ = rest_.subspan(4);
    return true;
  }
  bool f32(float& v) {
    std::uint32_t bits = 0;
    if (!u32(bits)) return false;
    v = std::bit_cast<float>(bits);
    return true;
  }
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (rest_.size() < n) return false;
    out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return true;
  }
  // What is left, for a reader of its own that then says how much it took.
  std::span<const std::uint8_t> rest() const { return rest_; }
  void skip(std::size_t n) { rest_ = rest_.subspan(std::min(n, rest_.size())); }
  std::size_t remaining() const { return rest_.size(); }
  bool at_end() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace vendaro::net
