#include "config/app_context.h"

#include <charconv>
#include <stdexcept>

#include "config/app_config.h"
#include "config/icons.h"

namespace vendaro::config {

namespace {

constexpr const char* VERSION = "1.2.2";
constexpr const char* DEV_URL = "http://localhost:1420";

constexpr const char* CSP =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";

// Our shell offers the page no core commands of its own; the start-at-login plug-in's three
// are the whole list.
constexpr const char* PLUGIN_COMMANDS[] = {
    "plugin:autostart|is_enabled",
    "plugin:autostart|enable",
    "plugin:autostart|disable",
};

bool valid_dev_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  unsigned port = 0;
  auto digits = rest.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc{} && end == digits.data() + digits.size() && port > 0 && port < 65536;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    auto digits = text.substr(0, end);
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    text = i < 2 ? text.substr(end + 1) : std::string_view{};
  }
  return v;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string add_csp_sources(std::string_view policy, std::string_view directive,
                            const std::vector<std::string>& sources) {
  std::string out;
  bool found = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (!part.empty()) {
      if (!out.empty()) out += "; ";
      out += part;
      auto name = part.substr(0, part.find(' '));
      if (name == directive) {
        found = true;
        for (const auto& s : sources) out += " " + s;
      }
    }
    start = end + 1;
  }
  if (!found && !sources.empty()) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string AppContext::csp_for_html(std::string_view html_key) const {
  if (!assets) return csp;
  return add_csp_sources(csp, "script-src", assets->csp_hashes(html_key));
}

bool AppContext::allows(std::string_view command, std::string_view window_label) const {
  for (const auto& allowed : allowed_commands) {
    if (allowed.command == command && glob_match(allowed.window_pattern, window_label)) return true;
  }
  return false;
}

AppContext build_app_context(std::shared_ptr<const FrontendAssets> assets) {
  AppContext ctx;
  ctx.product_name = PRODUCT_NAME;
  ctx.version = VERSION;
  auto semver = parse_semver(ctx.version);
  if (!semver) throw std::logic_error("the built-in version is not a semantic version");
  ctx.semver = *semver;
  ctx.identifier = APP_IDENTIFIER;
  ctx.package_name = "vendaro";
  ctx.description = "Stream audio between devices on the local network";
  ctx.authors = "LanLink";

  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = PRODUCT_NAME;
  main.width = 960;
  main.height = 640;
  main.min_width = 420;
  main.min_height = 420;
  ctx.windows.push_back(std::move(main));

  ctx.csp = CSP;
  for (const char* command : PLUGIN_COMMANDS) ctx.allowed_commands.push_back({command, "main"});
  for (const auto& allowed : ctx.allowed_commands) {
    if (allowed.window_pattern.empty() || !glob_match(allowed.window_pattern, "main"))
      throw std::logic_error("a built-in permission names no window");
  }
  ctx.window_icon_rgba = window_icon_rgba();
  if (ctx.window_icon_rgba.size() != static_cast<std::size_t>(ICON_SIZE * ICON_SIZE * 4))
    throw std::logic_error("the built-in window icon has the wrong size");

  ctx.dev_url = DEV_URL;
  if (!valid_dev_url(ctx.dev_url)) throw std::logic_error("the built-in development address");
  ctx.frontend_dist = "../dist";
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
  ctx.assets = std::move(assets);
  return ctx;
}

}  // namespace vendaro::config
