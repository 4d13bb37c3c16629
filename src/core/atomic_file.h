#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace vendaro::core {

// Stores `bytes` at `target` so that a reader sees the old file or the new one whole: parents
// are created, the bytes go to "<target>.tmp", are fsynced, renamed over the target, and the
// directory is fsynced. Writers of one path are serialised in this process. Mode applies to a
// newly created file. The error is the system error of the first step that failed.
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                      std::string_view bytes, unsigned mode = 0644);

// Moves an unreadable file to "<path>.corrupt" (replacing an older copy) and logs the outcome
// under the settings tag.
void keep_corrupt_copy(const std::filesystem::path& path);

}  // namespace vendaro::core
