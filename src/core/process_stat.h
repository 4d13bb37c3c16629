#pragma once

#include <optional>
#include <string_view>

namespace vendaro::core {

// The process's start time in clock ticks after boot: field 22 of a `/proc/<pid>/stat` line,
// counted after the parenthesised command name (which may hold spaces and parentheses). Empty
// for a line that does not have it.
std::optional<unsigned long long> stat_start_ticks(std::string_view stat_line);

// Milliseconds since this process was started (from /proc/self/stat and the boot-time clock),
// for start-up timings in the log; -1 when /proc cannot tell.
long process_age_ms();

}  // namespace vendaro::core
