#include "discovery/announcement.h"

#include "core/unicode.h"
#include "discovery/text.h"

namespace vendaro::discovery {
namespace {

// Splits at every `sep`, keeping empty pieces: "a||b" is three pieces, "" is one.
std::vector<std::string_view> split_keep_empty(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out += items[i];
  }
  return out;
}

std::optional<InputAdvert> parse_input_field(std::string_view field) {
  constexpr std::string_view prefix = "in=";
  if (field.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view fp = core::trim_unicode_white_space(field.substr(prefix.size()));
  if (fp.empty() || fp.size() > MAX_ANNOUNCED_FINGERPRINT_CHARS) return std::nullopt;
  for (char c : fp) {
    if (!is_ascii_hex(c)) return std::nullopt;
  }
  return InputAdvert{to_ascii_upper(fp), {}};
}

}  // namespace

bool is_valid_need_token(std::string_view token) {
  if (token.empty() || token.size() > MAX_NEED_TOKEN_LEN) return false;
  for (char c : token) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

std::string replace_announce_separators(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == ';' || c == '=' || c == '|') c = ' ';
  }
  return out;
}

std::string sanitize_announce_field(std::string_view text) {
  const std::string replaced = replace_announce_separators(text);
  return std::string(core::trim_unicode_white_space(replaced));
}

std::string clean_announced_text(std::string_view text) {
  return core::clean_display_text(text, MAX_ANNOUNCED_TEXT_CHARS, core::BadUtf8::KeepByte);
}

std::vector<std::string> format_receiver_adverts(std::span<const ReceiverAdvert> adverts) {
  std::vector<std::string> out;
  out.reserve(adverts.size());
  for (const auto& a : adverts) {
    out.push_back(sanitize_announce_field(a.id) + "=" + sanitize_announce_field(a.label));
  }
  return out;
}

std::vector<ReceiverAdvert> parse_receiver_adverts(std::string_view field) {
  std::vector<ReceiverAdvert> out;
  for (std::string_view item : split_keep_empty(field, ';')) {
    if (out.size() >= MAX_ANNOUNCED_RECEIVERS) break;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    ReceiverAdvert advert{clean_announced_text(item.substr(0, eq)),
                          clean_announced_text(item.substr(eq + 1))};
    if (advert.id.empty()) continue;
    if (advert.label.empty()) advert.label = advert.id;
    out.push_back(std::move(advert));
  }
  return out;
}

std::vector<std::string> parse_need_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view item : split_keep_empty(text, ',')) {
    if (out.size() >= MAX_NEED_TOKENS) break;
    if (is_valid_need_token(item)) out.emplace_back(item);
  }
  return out;
}

std::string build_announcement(std::string_view ip, std::string_view hostname,
                               std::span<const ReceiverAdvert> receivers,
                               const std::optional<InputAdvert>& input) {
  std::string out(ANNOUNCE_MAGIC);
  out += '|';
  out += sanitize_announce_field(ip);
  out += '|';
  out += sanitize_announce_field(hostname);
  if (!receivers.empty() || input.has_value()) {
    out += '|';
    out += join(format_receiver_adverts(receivers), ';');
  }
  if (input.has_value()) {
    out += "|in=";
    out += sanitize_announce_field(input->fingerprint);
    std::vector<std::string> tokens;
    for (const auto& t : input->needs) {
      if (is_valid_need_token(t)) tokens.push_back(t);
    }
    if (!tokens.empty()) {
      out += "|need=";
      out += join(tokens, ',');
    }
  }
  return out;
}

std::optional<NetworkDevice> parse_announcement(std::string_view text, std::string_view source_ip,
                                                std::uint64_t now_ms) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto fields = split_keep_empty(text, '|');
  if (fields.size() < 3 || fields[0] != ANNOUNCE_MAGIC) return std::nullopt;

  NetworkDevice device;
  device.ip = std::string(source_ip);
  device.hostname = clean_announced_text(fields[2]);
  if (fields.size() > 3 && !fields[3].empty()) device.receivers = parse_receiver_adverts(fields[3]);
  if (fields.size() > 4) {
    device.input = parse_input_field(fields[4]);
    constexpr std::string_view need_prefix = "need=";
    if (device.input && fields.size() > 5 &&
        fields[5].substr(0, need_prefix.size()) == need_prefix) {
      device.input->needs = parse_need_tokens(fields[5].substr(need_prefix.size()));
    }
  }
  device.last_seen = now_ms;
  return device;
}

std::optional<NetworkDevice> parse_announcement(std::span<const std::uint8_t> datagram,
                                                std::string_view source_ip, std::uint64_t now_ms) {
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  return parse_announcement(text, source_ip, now_ms);
}

}  // namespace vendaro::discovery
