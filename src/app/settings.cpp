#include "app/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "config/app_config.h"
#include "core/atomic_file.h"
#include "core/bounded_read.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/utf8.h"

namespace vendaro::app {
namespace fs = std::filesystem;

tl::expected<fs::path, std::string> app_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg) / config::APP_IDENTIFIER;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return fs::path(home) / ".config" / config::APP_IDENTIFIER;
  return tl::unexpected(std::string("unknown path"));
}

tl::expected<fs::path, std::string> settings_file_path() {
  auto dir = app_config_dir();
  if (!dir) return tl::unexpected("Failed to resolve app config dir: " + dir.error());
  return *dir / "settings.json";
}

std::string encode_settings_file(const audio::AppSettings& settings) {
  core::json::Writer w(true);
  audio::write_app_settings(w, settings, true);
  return w.take();
}

tl::expected<audio::AppSettings, std::string> read_settings_file() {
  static auto log = core::logger("vendaro_lib::settings");
  auto path = settings_file_path();
  if (!path) return tl::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return audio::AppSettings{};
  // A stream opens on a directory and reads nothing: that is a read error, not a corrupt file.
  if (S_ISDIR(st.st_mode))
    return tl::unexpected("Failed to read settings: " + core::os_error_text(EISDIR));

  auto unreadable = [&](const std::string& why) {
    log->warn("[SETTINGS] Unreadable {}: {}", path->string(), why);
    core::keep_corrupt_copy(*path);
    return audio::AppSettings{};
  };

  auto text = core::read_file_bounded(*path, core::MAX_SETTINGS_FILE_BYTES);
  if (!text) {
    std::string why = text.error().text(core::MAX_SETTINGS_FILE_BYTES);
    if (text.error().too_large) return unreadable(why);
    return tl::unexpected("Failed to read settings: " + why);
  }
  if (!core::is_valid_utf8(*text))
    return tl::unexpected(
        std::string("Failed to read settings: stream did not contain valid UTF-8"));

  auto value = core::json::parse(*text);
  core::json::Result<audio::AppSettings> decoded =
      value ? audio::decode_app_settings(*value)
            : core::json::Result<audio::AppSettings>(tl::unexpected(value.error()));
  if (!decoded) return unreadable(decoded.error().text());
  return std::move(*decoded);
}

tl::expected<void, std::string> write_settings_file(const audio::AppSettings& settings) {
  auto path = settings_file_path();
  if (!path) return tl::unexpected(path.error());
  auto written = core::write_file_atomically(*path, encode_settings_file(settings));
  if (!written) return tl::unexpected("Failed to write settings: " + written.error());
  return {};
}

void migrate_legacy_config_dir() {
  static auto log = core::logger("vendaro_lib");
  auto dir = app_config_dir();
  if (!dir || !dir->has_parent_path()) return;
  fs::path legacy = dir->parent_path() / config::LEGACY_APP_IDENTIFIER;
  struct stat st {};
  if (::stat(dir->c_str(), &st) == 0) return;
  if (::stat(legacy.c_str(), &st) != 0) return;
  if (::rename(legacy.c_str(), dir->c_str()) == 0) {
    log->info("[APP] Moved settings from {}", legacy.string());
  } else {
    log->warn("[APP] Couldn't move settings from {}: {}", legacy.string(),
              core::os_error_text(errno));
  }
}

}  // namespace vendaro::app
