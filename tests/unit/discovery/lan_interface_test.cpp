#include "discovery/lan_interface.h"

#include <gtest/gtest.h>

namespace vendaro::discovery {
namespace {

InterfaceAddress v4(std::string name, std::string_view ip) {
  return {std::move(name), Ipv4Address::parse(ip).value()};
}
InterfaceAddress v6(std::string name) {
  return {std::move(name), std::nullopt};
}

std::string chosen(const std::vector<InterfaceAddress>& listing) {
  const auto a = choose_lan_ipv4(listing);
  return a ? a->to_string() : "none";
}

TEST(ChooseLanIpv4, PrefersPrivateRangesInRankOrder) {
  EXPECT_EQ(chosen({v4("eth0", "10.0.0.5"), v4("eth1", "192.168.1.5")}), "192.168.1.5");
  EXPECT_EQ(chosen({v4("eth0", "172.40.0.3"), v4("eth1", "172.20.0.3")}), "172.20.0.3");
  EXPECT_EQ(chosen({v4("eth0", "8.8.4.4"), v4("eth1", "172.31.255.1")}), "172.31.255.1");
  EXPECT_EQ(chosen({v4("eth0", "172.15.0.1"), v4("eth1", "172.32.0.1")}), "172.15.0.1");
  EXPECT_EQ(chosen({v4("eth0", "172.16.0.1"), v4("eth1", "10.9.9.9")}), "10.9.9.9");
}

TEST(ChooseLanIpv4, TakesTheFirstListedAmongEqualRanks) {
  EXPECT_EQ(chosen({v4("wlan0", "192.168.7.9"), v4("eth0", "192.168.1.5")}), "192.168.7.9");
  EXPECT_EQ(chosen({v4("eth0", "192.168.1.5"), v4("eth0", "192.168.1.6")}), "192.168.1.5");
}

TEST(ChooseLanIpv4, SkipsLoopbackLinkLocalAndOtherFamilies) {
  EXPECT_EQ(chosen({v4("lo", "127.0.0.1"), v4("eth0", "127.5.5.5"), v6("eth0"),
                    v4("eth1", "169.254.10.10")}),
            "none");
  EXPECT_EQ(chosen({v4("eth1", "169.254.10.10"), v4("eth2", "169.253.0.1")}), "169.253.0.1");
  EXPECT_EQ(chosen({}), "none");
}

TEST(ChooseLanIpv4, SkipsVirtualAdaptersWhateverTheCase) {
  for (const char* name : {"docker0",
                           "br-1a2b",
                           "veth12",
                           "virbr0",
                           "vmnet8",
                           "vboxnet0",
                           "tun0",
                           "tap3",
                           "wg0",
                           "zt7",
                           "utun2",
                           "ppp0",
                           "vEthernet (WSL)",
                           "OpenVPN TAP",
                           "WireGuard",
                           "Hyper-V Switch",
                           "WSL",
                           "Tailscale",
                           "TAILSCALE0",
                           "rmnet_data0",
                           "ccmni1",
                           "dummy0",
                           "DOC\xe2\x84\xaa" "ER0"}) {  // KELVIN SIGN lower-cases to 'k'
    EXPECT_EQ(chosen({v4(name, "192.168.1.2")}), "none") << name;
  }
}

TEST(ChooseLanIpv4, OnlyTheBeginningOfTheNameCounts) {
  EXPECT_EQ(chosen({v4("eth-docker", "192.168.1.2")}), "192.168.1.2");
  EXPECT_EQ(chosen({v4("enp3s0", "10.1.2.3"), v4("tailscale0", "192.168.50.1")}), "10.1.2.3");
  EXPECT_EQ(chosen({v4("wlp2s0", "192.168.0.10")}), "192.168.0.10");
}

TEST(LowerInterfaceName, FoldsAsciiAndTheCharactersThatFoldIntoIt) {
  EXPECT_EQ(lower_interface_name("vEtherNET"), "vethernet");
  EXPECT_EQ(lower_interface_name("\xe2\x84\xaa"), "k");
  EXPECT_EQ(lower_interface_name("\xc4\xb0"), "i\xcc\x87");
  EXPECT_EQ(lower_interface_name("\xff"), "\xff");
}

TEST(Ipv4Address, ParsesAndFormatsDottedDecimal) {
  EXPECT_EQ(Ipv4Address::parse("10.77.0.1")->to_string(), "10.77.0.1");
  EXPECT_EQ(Ipv4Address::parse("255.255.255.255")->to_string(), "255.255.255.255");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "a.b.c.d",
                          "1.2.3.0004", "-1.2.3.4"}) {
    EXPECT_FALSE(Ipv4Address::parse(bad)) << bad;
  }
}

TEST(Ipv4Address, NetworkOrderRoundTrips) {
  const auto a = *Ipv4Address::parse("192.168.1.7");
  EXPECT_EQ(Ipv4Address::from_network_order(a.to_network_order()), a);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&a);
  EXPECT_EQ(bytes[0], 192);
}

TEST(ListInterfaceAddresses, ListsSomethingOnThisMachine) {
  const auto listing = list_interface_addresses();
  ASSERT_TRUE(listing);
  bool loopback = false;
  for (const auto& e : *listing) loopback |= e.ipv4 && e.ipv4->octets[0] == 127;
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace vendaro::discovery
