#include "core/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace vendaro::core {
namespace {

void ensure_sodium() {
  static const bool ok = [] { return sodium_init() >= 0; }();
  if (!ok) {
    std::fputs("the random source could not be initialised\n", stderr);
    std::exit(101);
  }
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint32_t random_u32() {
  ensure_sodium();
  return randombytes_random();
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

}  // namespace vendaro::core
