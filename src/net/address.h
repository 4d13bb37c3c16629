#pragma once

#include <sys/socket.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vendaro::net {

// What a caller's address field accepts beyond the strict form "a.b.c.d:port" /
// "[v6%scope]:port" (no leading zeros in the port, a numeric scope).
struct AddressForms {
  // "10.0.0.1:0080".
  bool port_leading_zeros = false;
  // "[fe80::1%eth0]:45681", resolved through the interface table.
  bool named_scope = false;
};

inline constexpr const char* ADDRESS_SYNTAX_TEXT = "invalid socket address syntax";

// A numeric socket address ("192.168.1.4:45680", "[fe80::1]:45680").
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // Parses without any name look-up. Error: "invalid socket address syntax".
  static tl::expected<SocketAddress, std::string> parse(std::string_view text,
                                                        AddressForms forms = {});
  static SocketAddress from_sockaddr(const sockaddr* sa, socklen_t len);
  // An IPv4 address in network byte order.
  static SocketAddress ipv4(std::uint32_t network_order, std::uint16_t port);
  // The wildcard address of a family (AF_INET or AF_INET6), port 0.
  static SocketAddress any(int family);

  int family() const { return storage.ss_family; }
  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "ip:port", with the IPv6 address (and its scope) in brackets.
  std::string to_string() const;
  // The address part alone.
  std::string ip_string() const;
  std::uint16_t port() const;
};

// The target and a port joined by a colon; a target that contains a colon and does not begin
// with "[" goes in square brackets.
std::string join_host_port(std::string_view target, std::uint16_t port);

}  // namespace vendaro::net
