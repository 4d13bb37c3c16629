#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace vendaro::core {

// Installs the console logger: filter from VENDARO_LOG ("info,vendaro_lib::audio=debug"),
// style from VENDARO_LOG_STYLE ("auto", "always", "never"). Safe to call more than once.
void init_logging();

// The logger of one module path, e.g. "vendaro_lib::audio::receiver". Its level follows the
// longest matching directive of VENDARO_LOG. Cheap to call; keep the pointer in a static.
std::shared_ptr<spdlog::logger> logger(const std::string& module);

// Re-reads the filter (tests set VENDARO_LOG and call this).
void reload_log_filter();

}  // namespace vendaro::core
