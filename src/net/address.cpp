#include "net/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace vendaro::net {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view s, bool leading_zeros) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  if (!leading_zeros && s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Strict dotted quad: four decimal parts of at most three digits, no leading zeros.
bool parse_ipv4(std::string_view s, in_addr& out) {
  std::uint32_t addr = 0;
  int parts = 0;
  while (parts < 4) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    addr = addr << 8 | v;
    ++parts;
    if (dot == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(dot + 1);
  }
  if (parts != 4 || !s.empty()) return false;
  out.s_addr = htonl(addr);
  return true;
}

std::optional<std::uint32_t> parse_scope(const std::string& zone, bool named) {
  if (zone.empty()) return std::nullopt;
  std::uint32_t scope = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
  if (ec == std::errc() && p == zone.data() + zone.size()) return scope;
  if (ec == std::errc::result_out_of_range || !named) return std::nullopt;
  if (zone.find_first_not_of("0123456789") == std::string::npos) return std::nullopt;
  const unsigned index = ::if_nametoindex(zone.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

}  // namespace

tl::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text,
                                                              AddressForms forms) {
  const auto invalid = [] { return tl::unexpected(std::string(ADDRESS_SYNTAX_TEXT)); };
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid();
    }
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2), forms.port_leading_zeros);
    if (!port) return invalid();
    std::uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string::npos) {
      auto parsed = parse_scope(host.substr(pct + 1), forms.named_scope);
      if (!parsed) return invalid();
      scope = *parsed;
      host.resize(pct);
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    a.sin6_scope_id = scope;
    if (host.empty() || inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return invalid();
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  auto port = parse_port(text.substr(colon + 1), forms.port_leading_zeros);
  if (!port) return invalid();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  if (!parse_ipv4(text.substr(0, colon), a.sin_addr)) return invalid();
  std::memcpy(&out.storage, &a, sizeof a);
  out.length = sizeof a;
  return out;
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddress out;
  len = std::min<socklen_t>(len, sizeof out.storage);
  std::memcpy(&out.storage, sa, len);
  out.length = len;
  return out;
}

SocketAddress SocketAddress::ipv4(std::uint32_t network_order, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = network_order;
  return from_sockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

SocketAddress SocketAddress::any(int family) {
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  return ipv4(htonl(INADDR_ANY), 0);
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string s = buf;
    if (a->sin6_scope_id != 0) s += "%" + std::to_string(a->sin6_scope_id);
    return s;
  }
  return {};
}

std::uint16_t SocketAddress::port() const {
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

std::string SocketAddress::to_string() const {
  if (storage.ss_family == AF_INET6) return "[" + ip_string() + "]:" + std::to_string(port());
  return ip_string() + ":" + std::to_string(port());
}

std::string join_host_port(std::string_view target, std::uint16_t port) {
  std::string out;
  if (target.find(':') != std::string_view::npos && !target.starts_with('[')) {
    out = "[" + std::string(target) + "]";
  } else {
    out = std::string(target);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace vendaro::net
