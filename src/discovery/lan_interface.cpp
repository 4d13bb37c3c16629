#include "discovery/lan_interface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "discovery/text.h"

namespace vendaro::discovery {

std::string Ipv4Address::to_string() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  Ipv4Address out;
  std::size_t part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    out.octets[part] = static_cast<std::uint8_t>(value);
    ++part;
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

std::uint32_t Ipv4Address::to_network_order() const {
  std::uint32_t s = 0;
  std::memcpy(&s, octets.data(), 4);
  return s;
}

Ipv4Address Ipv4Address::from_network_order(std::uint32_t s_addr) {
  Ipv4Address a;
  std::memcpy(a.octets.data(), &s_addr, 4);
  return a;
}

std::string lower_interface_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto ch = decode_utf8(name, i);
    if (ch.code_point >= 'A' && ch.code_point <= 'Z') {
      out.push_back(static_cast<char>(ch.code_point - 'A' + 'a'));
    } else if (ch.code_point == 0x212A) {  // KELVIN SIGN lower-cases to 'k'
      out.push_back('k');
    } else if (ch.code_point == 0x0130) {  // capital I with dot: 'i' + combining dot above
      out += "i\xCC\x87";
    } else {
      // No other character lower-cases into ASCII, so it cannot make a prefix match.
      out.append(name.substr(i, ch.length));
    }
    i += ch.length;
  }
  return out;
}

int ipv4_rank(const Ipv4Address& a) {
  if (a.octets[0] == 192 && a.octets[1] == 168) return 0;
  if (a.octets[0] == 10) return 1;
  if (a.octets[0] == 172 && a.octets[1] >= 16 && a.octets[1] <= 31) return 2;
  return 3;
}

void sort_ipv4_candidates_by_rank(std::vector<Ipv4Address>& candidates) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Ipv4Address& x, const Ipv4Address& y) { return ipv4_rank(x) < ipv4_rank(y); });
}

std::optional<Ipv4Address> choose_lan_ipv4(const std::vector<InterfaceAddress>& listing) {
  std::vector<Ipv4Address> candidates;
  for (const auto& entry : listing) {
    if (!entry.ipv4) continue;
    const auto& a = *entry.ipv4;
    if (a.octets[0] == 127) continue;
    if (a.octets[0] == 169 && a.octets[1] == 254) continue;
    const std::string lower = lower_interface_name(entry.name);
    const bool is_virtual =
        std::any_of(VIRTUAL_ADAPTER_PREFIXES.begin(), VIRTUAL_ADAPTER_PREFIXES.end(),
                    [&](std::string_view p) { return lower.starts_with(p); });
    if (is_virtual) continue;
    candidates.push_back(a);
  }
  sort_ipv4_candidates_by_rank(candidates);
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::optional<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      entry.ipv4 = Ipv4Address::from_network_order(sin.sin_addr.s_addr);
    } else if (it->ifa_addr->sa_family != AF_INET6) {
      continue;  // link-layer entries carry no unicast address
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(head);
  return out;
}

std::optional<Ipv4Address> pick_lan_ipv4() {
  auto listing = list_interface_addresses();
  if (!listing) return std::nullopt;
  return choose_lan_ipv4(*listing);
}

}  // namespace vendaro::discovery
