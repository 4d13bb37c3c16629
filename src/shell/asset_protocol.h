#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.h"

namespace vendaro::shell {

// The scheme and origin the page is served from; the bridge and navigation accept only these.
inline constexpr std::string_view PAGE_SCHEME = "vendaro";
inline constexpr std::string_view PAGE_ORIGIN = "vendaro://localhost";

// One response of the page's URI scheme.
struct AssetResponse {
  int status = 200;
  std::string key;  // the file served, empty when none
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // sent with HTML files
};

// Serves a request path: one trailing "/" dropped, percent-decoded (invalid UTF-8 replaced),
// then the key itself, key + ".html", key + "/index.html" and finally "/index.html".
AssetResponse serve_asset(const config::AppContext& context, std::string_view path);

// The content type of a file by its key's extension.
std::string_view content_type_for(std::string_view key);

// %XX sequences decoded; malformed ones kept as text; invalid UTF-8 replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// Whether a URI belongs to the page's own origin.
bool is_own_origin(std::string_view uri);

}  // namespace vendaro::shell
