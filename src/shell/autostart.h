#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro::shell {

// Start at login as an XDG autostart entry: <config home>/autostart/<identifier>.desktop, whose
// Exec starts `exe` with `args`. The entry exists exactly while start at login is on.
class Autostart {
 public:
  Autostart(std::string identifier, std::string product_name, std::vector<std::string> args,
            std::filesystem::path config_home, std::filesystem::path exe);

  // $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
  static tl::expected<std::filesystem::path, std::string> default_config_home();
  // The running program's own file.
  static tl::expected<std::filesystem::path, std::string> current_exe();

  std::filesystem::path entry_path() const;
  // The entry as written by `enable`; an error when the program's path cannot be written into
  // an Exec line.
  tl::expected<std::string, std::string> entry_text() const;

  // On when the entry exists and is not marked hidden or disabled by the desktop.
  tl::expected<bool, std::string> is_enabled() const;
  tl::expected<void, std::string> enable() const;
  tl::expected<void, std::string> disable() const;

 private:
  std::string identifier_;
  std::string product_name_;
  std::vector<std::string> args_;
  std::filesystem::path config_home_;
  std::filesystem::path exe_;
};

// One argument as an Exec line of a desktop entry holds it (quoted when needed, "%" doubled,
// escaped for the key file); nothing for text no Exec line can carry (control characters).
std::optional<std::string> desktop_exec_quote(std::string_view arg);

}  // namespace vendaro::shell
