#include "shell/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/atomic_file.h"
#include "core/os_error.h"

namespace vendaro::shell {

namespace fs = std::filesystem;

Autostart::Autostart(std::string identifier, std::string product_name,
                     std::vector<std::string> args, fs::path config_home, fs::path exe)
    : identifier_(std::move(identifier)),
      product_name_(std::move(product_name)),
      args_(std::move(args)),
      config_home_(std::move(config_home)),
      exe_(std::move(exe)) {}

tl::expected<fs::path, std::string> Autostart::default_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".config";
  return tl::unexpected(std::string("Could not find the user's configuration folder"));
}

tl::expected<fs::path, std::string> Autostart::current_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(core::os_error_text(ec.value()));
  return exe;
}

fs::path Autostart::entry_path() const {
  return config_home_ / "autostart" / (identifier_ + ".desktop");
}

std::optional<std::string> desktop_exec_quote(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty();
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (reserved.find(c) != std::string_view::npos) quote = true;
  }
  // The Exec grammar first: inside quotes `"`, backquote, `$` and `\` take a backslash.
  std::string exec;
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  if (quote) exec = "\"" + exec + "\"";
  // Then the key file's own string escape, which doubles every backslash.
  std::string out;
  for (char c : exec) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

tl::expected<std::string, std::string> Autostart::entry_text() const {
  std::string exec;
  auto add = [&](std::string_view arg) -> bool {
    auto q = desktop_exec_quote(arg);
    if (!q) return false;
    if (!exec.empty()) exec += ' ';
    exec += *q;
    return true;
  };
  if (!add(exe_.string()))
    return tl::unexpected("The program's path cannot be used to start it at login: " +
                          exe_.string());
  for (const auto& a : args_) {
    if (!add(a)) return tl::unexpected(std::string("An argument cannot be used at login"));
  }
  std::ostringstream os;
  os << "[Desktop Entry]\n"
     << "Type=Application\n"
     << "Version=1.0\n"
     << "Name=" << product_name_ << "\n"
     << "Comment=" << product_name_ << " startup script\n"
     << "Exec=" << exec << "\n"
     << "StartupNotify=false\n"
     << "Terminal=false\n";
  return os.str();
}

tl::expected<bool, std::string> Autostart::is_enabled() const {
  // A stream opens on a directory and reads no line, which would count as switched on.
  std::error_code dir_ec;
  if (fs::is_directory(entry_path(), dir_ec))
    return tl::unexpected("Failed to read the autostart entry: " + core::os_error_text(EISDIR));
  std::ifstream in(entry_path());
  if (!in) {
    std::error_code ec;
    bool exists = fs::exists(entry_path(), ec);
    if (!exists) return false;
    return tl::unexpected("Failed to read the autostart entry: " + core::os_error_text(errno));
  }
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

tl::expected<void, std::string> Autostart::enable() const {
  auto text = entry_text();
  if (!text) return tl::unexpected(text.error());
  auto written = core::write_file_atomically(entry_path(), *text, 0644);
  if (!written) return tl::unexpected("Failed to write the autostart entry: " + written.error());
  return {};
}

tl::expected<void, std::string> Autostart::disable() const {
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT)
    return tl::unexpected("Failed to remove the autostart entry: " + core::os_error_text(errno));
  return {};
}

}  // namespace vendaro::shell
