#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vendaro::core {

// Bytes from the operating system's random source (libsodium). Never fails once the library
// is initialised; a failure to initialise is fatal.
void random_bytes(std::span<std::uint8_t> out);
std::uint32_t random_u32();
std::uint64_t random_u64();

}  // namespace vendaro::core
