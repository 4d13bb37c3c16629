#include "shell/asset_protocol.h"

#include <array>
#include <utility>

#include "core/utf8.h"

namespace vendaro::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const std::string NOT_BUILT_PAGE =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Vendaro</title></head>"
    "<body><p>This build of Vendaro holds no page: the front end was not built.</p></body></html>";

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        raw += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    raw += text[i];
  }
  return core::to_valid_utf8(raw);
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (const auto& [e, type] : types) {
      if (ext.size() == e.size()) {
        bool same = true;
        for (std::size_t i = 0; i < ext.size(); ++i) {
          char c = ext[i];
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          same &= c == e[i];
        }
        if (same) return type;
      }
    }
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const config::AppContext& context, std::string_view path) {
  std::string_view trimmed = path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string decoded = percent_decode(trimmed);
  std::string relative =
      decoded.empty() ? "index.html" : (decoded[0] == '/' ? decoded.substr(1) : decoded);

  AssetResponse response;
  if (context.assets) {
    const std::string candidates[] = {"/" + relative, "/" + relative + ".html",
                                      "/" + relative + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
      if (auto bytes = context.assets->get(key)) {
        response.key = key;
        response.body = std::move(*bytes);
        break;
      }
    }
  }
  if (response.key.empty()) {
    response.status = 404;
    response.content_type = "text/html";
    response.body = NOT_BUILT_PAGE;
    response.csp = context.csp;
    return response;
  }
  response.content_type = std::string(content_type_for(response.key));
  if (response.content_type == "text/html") response.csp = context.csp_for_html(response.key);
  return response;
}

bool is_own_origin(std::string_view uri) {
  if (!uri.starts_with(PAGE_ORIGIN)) return false;
  auto rest = uri.substr(PAGE_ORIGIN.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

}  // namespace vendaro::shell
