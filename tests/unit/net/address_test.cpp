#include "net/address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace vendaro::net {
namespace {

// The forms each caller's address field takes: the audio handshake and sender take the strict
// form, the input link also a port with leading zeros and a named IPv6 scope.
TEST(SocketAddress, FormsPerCaller) {
  const AddressForms stream{};
  const AddressForms link{.port_leading_zeros = true, .named_scope = true};
  struct Case {
    const char* text;
    AddressForms forms;
    const char* formatted;  // nullptr: refused with the syntax text
  } cases[] = {
      {"192.168.1.4:45680", stream, "192.168.1.4:45680"},
      {"192.168.1.20:45681", link, "192.168.1.20:45681"},
      {"[fe80::1]:45680", stream, "[fe80::1]:45680"},
      {"[::1]:1", stream, "[::1]:1"},
      {"[fe80::1%2]:7", stream, "[fe80::1%2]:7"},
      {"[fe80::1%1]:45681", link, "[fe80::1%1]:45681"},
      {"[fe80::1%lo]:45681", link, "[fe80::1%1]:45681"},
      {"[fe80::1%lo]:45681", stream, nullptr},
      {"[fe80::1%no-such-if]:45681", link, nullptr},
      {"[fe80::1%4294967296]:1", link, nullptr},
      {"[fe80::1%]:1", link, nullptr},
      {"10.0.0.1:0080", link, "10.0.0.1:80"},
      {"10.0.0.1:0080", stream, nullptr},
      {"10.0.0.1:0", stream, "10.0.0.1:0"},
      {"example.com:45680", stream, nullptr},
      {"desk:45681", link, nullptr},
      {"1.2.3.4", stream, nullptr},
      {"[::1]", stream, nullptr},
      {"1.2.3.4:65536", stream, nullptr},
      {"192.168.1.20:65536", link, nullptr},
      {"1.2.3.4:", stream, nullptr},
      {"192.168.1.20:", link, nullptr},
      {"1.2.3:80", stream, nullptr},
      {"1.2.3.4.5:80", stream, nullptr},
      {"256.1.1.1:80", stream, nullptr},
      {"01.2.3.4:80", stream, nullptr},
      {"01.2.3.4:80", link, nullptr},
      {"[1.2.3.4:80]:45680", stream, nullptr},
      {"", stream, nullptr},
  };
  for (const auto& c : cases) {
    auto a = SocketAddress::parse(c.text, c.forms);
    ASSERT_EQ(a.has_value(), c.formatted != nullptr) << c.text;
    if (a) {
      EXPECT_EQ(a->to_string(), c.formatted) << c.text;
    } else {
      EXPECT_EQ(a.error(), "invalid socket address syntax") << c.text;
    }
  }
}

TEST(SocketAddress, JoinHostPort) {
  EXPECT_EQ(join_host_port("fe80::1", 45680), "[fe80::1]:45680");
  EXPECT_EQ(join_host_port("[fe80::1]", 45680), "[fe80::1]:45680");
  EXPECT_EQ(join_host_port("10.0.0.2", 45678), "10.0.0.2:45678");
  EXPECT_EQ(join_host_port("desk", 45681), "desk:45681");
}

TEST(SocketAddress, BuiltAddresses) {
  EXPECT_EQ(SocketAddress::ipv4(htonl(0x0A000001), 5).to_string(), "10.0.0.1:5");
  EXPECT_EQ(SocketAddress::any(AF_INET).to_string(), "0.0.0.0:0");
  EXPECT_EQ(SocketAddress::any(AF_INET6).to_string(), "[::]:0");
}

}  // namespace
}  // namespace vendaro::net
