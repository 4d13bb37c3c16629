#pragma once

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vendaro::core {

// Installs the console logger: filter from VENDARO_LOG ("info,vendaro_lib::audio=debug"),
// style from VENDARO_LOG_STYLE ("auto", "always", "never"). Safe to call more than once.
void init_logging();

// The logger of one module path, e.g. "vendaro_lib::audio::receiver". Its level follows the
// longest matching directive of VENDARO_LOG. Cheap to call; keep the pointer in a static.
std::shared_ptr<spdlog::logger> logger(const std::string& module);

// Re-reads the filter (tests set VENDARO_LOG and call this).
void reload_log_filter();

// Every logger writes through one shared sink that hands each record to the console and to the
// sinks added here. Adding and removing is safe while other threads log; once
// remove_log_sink returns, the sink gets no further records.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// A module alone, or with the modules below it ("a::b" is below "a", "ab" is not), as the
// VENDARO_LOG directives read a module.
enum class LogScope { module_and_below, module_only };
bool in_log_scope(std::string_view logger_name, std::string_view module, LogScope scope);

// Lets the loggers in scope log at `level` and above whatever the filter says, loggers made
// later included, until the hold is dropped. A hold only ever makes logging more verbose; holds
// may overlap and outlive a filter reload.
using LogLevelHold = std::uint64_t;
LogLevelHold hold_log_level(const std::string& module, spdlog::level::level_enum level,
                            LogScope scope = LogScope::module_and_below);
void drop_log_level(LogLevelHold hold);

}  // namespace vendaro::core
