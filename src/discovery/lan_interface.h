#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro::discovery {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  // Dotted decimal, "10.77.0.1".
  std::string to_string() const;
  // Strict dotted decimal: four decimal parts 0..255, nothing else.
  static std::optional<Ipv4Address> parse(std::string_view text);
  // Network byte order, as in_addr.s_addr holds it.
  std::uint32_t to_network_order() const;
  static Ipv4Address from_network_order(std::uint32_t s_addr);

  bool operator==(const Ipv4Address&) const = default;
};

// One unicast address of one interface as the system lists it.
struct InterfaceAddress {
  std::string name;                 // the interface's name as given
  std::optional<Ipv4Address> ipv4;  // none for other families
};

// Interface names starting with these (after lower-casing) are virtual or tunnel adapters.
inline constexpr std::array<std::string_view, 21> VIRTUAL_ADAPTER_PREFIXES = {
    "docker",    "br-",     "veth", "virbr",     "vmnet", "vboxnet",   "tun",
    "tap",       "wg",      "zt",   "utun",      "ppp",   "vethernet", "openvpn",
    "wireguard", "hyper-v", "wsl",  "tailscale", "rmnet", "ccmni",     "dummy"};

// Unicode lower-casing, as far as it matters for comparing with the ASCII prefixes above.
std::string lower_interface_name(std::string_view name);

// 0 for 192.168/16, 1 for 10/8, 2 for 172.16/12, 3 otherwise.
int ipv4_rank(const Ipv4Address& a);

// Stable sort by rank.
void sort_ipv4_candidates_by_rank(std::vector<Ipv4Address>& candidates);

// The choice among listed addresses: IPv4 only, no 127/8, no 169.254/16, no virtual adapters,
// best rank, the first listed among equals.
std::optional<Ipv4Address> choose_lan_ipv4(const std::vector<InterfaceAddress>& listing);

// The system's listing (getifaddrs), in its order; none when listing fails.
std::optional<std::vector<InterfaceAddress>> list_interface_addresses();

// This device's LAN address: choose_lan_ipv4 over the system's listing.
std::optional<Ipv4Address> pick_lan_ipv4();

}  // namespace vendaro::discovery
