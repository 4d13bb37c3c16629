#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

#include "audio/endpoints/endpoint_config.h"

namespace vendaro::app {

// The per-user configuration directory: $XDG_CONFIG_HOME (or ~/.config) joined with the
// application identifier. Resolved anew at every call.
tl::expected<std::filesystem::path, std::string> app_config_dir();

// "<config dir>/settings.json", or "Failed to resolve app config dir: {}".
tl::expected<std::filesystem::path, std::string> settings_file_path();

// The stored settings; defaults when the file is missing; an unreadable file is moved to its
// ".corrupt" copy and the defaults are answered.
tl::expected<audio::AppSettings, std::string> read_settings_file();

// Stores the settings whole by an atomic replace.
tl::expected<void, std::string> write_settings_file(const audio::AppSettings& settings);

// settings.json's exact bytes for these settings (two-space indent, no final line break).
std::string encode_settings_file(const audio::AppSettings& settings);

// Moves the former configuration directory into place when the current one does not exist.
void migrate_legacy_config_dir();

}  // namespace vendaro::app
