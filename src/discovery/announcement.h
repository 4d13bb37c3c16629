#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/records.h"

namespace vendaro::discovery {

// The announcement text: "VENDARO:ANNOUNCE|<ip>|<host>[|<id>=<label>;...[|in=<fp>[|need=a,b]]]".
// Pure functions, no I/O, no logging: the discovery thread calls them.

inline constexpr std::string_view ANNOUNCE_MAGIC = "VENDARO:ANNOUNCE";
inline constexpr std::size_t MAX_ANNOUNCED_TEXT_CHARS = 64;
inline constexpr std::size_t MAX_ANNOUNCED_RECEIVERS = 32;
inline constexpr std::size_t MAX_ANNOUNCED_FINGERPRINT_CHARS = 64;
inline constexpr std::size_t MAX_NEED_TOKEN_LEN = 32;
inline constexpr std::size_t MAX_NEED_TOKENS = 8;

// 1 to MAX_NEED_TOKEN_LEN characters, each 'a'..'z' or '_'.
bool is_valid_need_token(std::string_view token);

// Every ';', '=' and '|' becomes a space.
std::string replace_announce_separators(std::string_view text);

// Separators to spaces, then White_Space trimmed from both ends; nothing else changes.
std::string sanitize_announce_field(std::string_view text);

// Controls dropped, at most MAX_ANNOUNCED_TEXT_CHARS kept, White_Space trimmed.
std::string clean_announced_text(std::string_view text);

// "<id>=<label>" per advert, both sanitized.
std::vector<std::string> format_receiver_adverts(std::span<const ReceiverAdvert> adverts);

// The fourth field: items split at ';', each at its first '='; items without '=' or with an empty
// id are skipped; a blank label becomes the id; at most MAX_ANNOUNCED_RECEIVERS kept.
std::vector<ReceiverAdvert> parse_receiver_adverts(std::string_view field);

// The text after "need=": the valid tokens as they stand, at most MAX_NEED_TOKENS.
std::vector<std::string> parse_need_tokens(std::string_view text);

// The writer. No count or length limit; invalid need tokens are left out.
std::string build_announcement(std::string_view ip, std::string_view hostname,
                               std::span<const ReceiverAdvert> receivers,
                               const std::optional<InputAdvert>& input);

// The reader. `source_ip` becomes the record's address whatever the text says; `now_ms` its
// `last_seen`. None means the datagram is dropped.
std::optional<NetworkDevice> parse_announcement(std::span<const std::uint8_t> datagram,
                                                std::string_view source_ip, std::uint64_t now_ms);
std::optional<NetworkDevice> parse_announcement(std::string_view datagram,
                                                std::string_view source_ip, std::uint64_t now_ms);

}  // namespace vendaro::discovery
