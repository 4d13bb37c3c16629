#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace vendaro::core {

// settings.json and input.json above this size are treated as unreadable without being read.
// Real files hold a few kilobytes; the parsed tree of a worst-case file takes about 75 times
// its size in memory, so this also bounds what one read may cost (about 300 MB and a few
// seconds at the bound).
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = std::size_t{4} << 20;

struct ReadFailure {
  bool too_large = false;  // more than the bound; the content was not kept
  int err = 0;             // the system error otherwise
  // "file is larger than N bytes", or the system's error text.
  std::string text(std::size_t max_bytes) const;
};

// Reads a whole file of at most `max_bytes`. Opening never waits (a FIFO without a writer reads
// as empty); a directory fails with EISDIR.
tl::expected<std::string, ReadFailure> read_file_bounded(const std::filesystem::path& path,
                                                         std::size_t max_bytes);

}  // namespace vendaro::core
