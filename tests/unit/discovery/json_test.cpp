#include "discovery/json.h"

#include <gtest/gtest.h>

namespace vendaro::discovery {
namespace {

std::string compact(const std::function<void(core::json::Writer&)>& write) {
  core::json::Writer w;
  write(w);
  return w.take();
}

TEST(DiscoveryJson, NetworkDeviceWithoutInput) {
  const NetworkDevice d{"10.77.0.2", "b \"host\"", 1'700'000'000'123ULL, {{"r1", "Desk"}}, {}};
  EXPECT_EQ(compact([&](auto& w) { write_network_device(w, d); }),
            R"({"ip":"10.77.0.2","hostname":"b \"host\"","last_seen":1700000000123,)"
            R"("receivers":[{"id":"r1","label":"Desk"}],"input":null})");
}

TEST(DiscoveryJson, NetworkDeviceWithInputAndEmptyLists) {
  const NetworkDevice d{"10.77.0.2", "", 0, {}, InputAdvert{"ABCD", {}}};
  EXPECT_EQ(compact([&](auto& w) { write_network_device(w, d); }),
            R"({"ip":"10.77.0.2","hostname":"","last_seen":0,"receivers":[],)"
            R"("input":{"fingerprint":"ABCD","needs":[]}})");
}

TEST(DiscoveryJson, ListsAndOptional) {
  const NetworkDevice d{"1.2.3.4", "h", 5, {}, InputAdvert{"AB", {"consent", "input"}}};
  EXPECT_EQ(compact([&](auto& w) { write_network_devices(w, {}); }), "[]");
  EXPECT_EQ(compact([&](auto& w) {
              write_network_devices(w, {d, d});
            }),
            "[" + compact([&](auto& w) { write_network_device(w, d); }) + "," +
                compact([&](auto& w) { write_network_device(w, d); }) + "]");
  EXPECT_EQ(compact([&](auto& w) { write_optional_network_device(w, std::nullopt); }), "null");
  EXPECT_EQ(compact([&](auto& w) { write_optional_network_device(w, d); }),
            R"({"ip":"1.2.3.4","hostname":"h","last_seen":5,"receivers":[],)"
            R"("input":{"fingerprint":"AB","needs":["consent","input"]}})");
}

}  // namespace
}  // namespace vendaro::discovery
