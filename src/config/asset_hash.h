#pragma once

#include <cstdint>
#include <string_view>

// The perfect hash of the embedded file table. Shared by the build-time generator and the lookup,
// so both place every key in the same slot.
namespace vendaro::config {

struct AssetKeyHash {
  std::uint32_t bucket;  // reduced modulo the bucket count
  std::uint32_t f1;
  std::uint32_t f2;
};

struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

constexpr std::uint64_t asset_mix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr AssetKeyHash asset_key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  std::uint64_t a = asset_mix64(h);
  std::uint64_t b = asset_mix64(a ^ seed);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b)};
}

// The slot of a key whose bucket has displacement `d`, in a table of `slots` entries.
constexpr std::uint32_t asset_slot(const AssetKeyHash& h, AssetDisplacement d,
                                   std::uint32_t slots) {
  return (d.d2 + h.f1 * d.d1 + h.f2) % slots;
}

}  // namespace vendaro::config
