#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/frontend_assets.h"

namespace vendaro::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

// A window the shell creates at start, in logical pixels.
struct WindowConfig {
  std::string label;
  std::string page;  // a key of the embedded files, without the leading "/"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool zoom_hotkeys = false;
  bool devtools = false;
  bool drag_drop = true;
};

// One plug-in command the page may send: only from our own origin, only in windows whose label
// matches the glob pattern.
struct AllowedCommand {
  std::string command;
  std::string window_pattern;
};

struct AppContext {
  std::string product_name;
  std::string version;
  SemVer semver;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<AllowedCommand> allowed_commands;
  std::span<const unsigned char> window_icon_rgba;  // ICON_SIZE x ICON_SIZE
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::shared_ptr<const FrontendAssets> assets;

  const WindowConfig* window(std::string_view label) const;
  // The policy sent with an HTML file: the built-in policy with the file's hashes added to
  // script-src after 'self'.
  std::string csp_for_html(std::string_view html_key) const;
  // Whether a page of our own origin in the window `label` may send the plug-in command.
  bool allows(std::string_view command, std::string_view window_label) const;
};

// The built-in configuration with the given file set. A built-in value that fails its check is
// a broken build: that throws std::logic_error, which the caller's context thread reports.
AppContext build_app_context(std::shared_ptr<const FrontendAssets> assets);

// Parses "MAJOR.MINOR.PATCH" with no leading zeros; nothing else is accepted.
std::optional<SemVer> parse_semver(std::string_view text);

// Shell-style glob over window labels: "*" any run, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The policy text with extra sources added to one directive after its existing sources.
std::string add_csp_sources(std::string_view policy, std::string_view directive,
                            const std::vector<std::string>& sources);

}  // namespace vendaro::config
