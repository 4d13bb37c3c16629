#include "discovery/device_table.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "unit/helpers/log_capture.h"

namespace vendaro::discovery {
namespace {

constexpr std::uint64_t T0 = 1'700'000'000'000ULL;

NetworkDevice device(std::string ip, std::string host = "h") {
  return NetworkDevice{std::move(ip), std::move(host), 0, {}, std::nullopt};
}

std::vector<std::string> ips(const std::vector<NetworkDevice>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.ip);
  return out;
}

template <class T>
void poison(core::Guarded<T>& g) {
  try {
    auto guard = g.lock();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(DeviceTable, AddsInArrivalOrderAndRefreshesBySameIp) {
  DeviceTable table;
  testing::LogCapture logs("vendaro_lib::discovery");
  EXPECT_EQ(record_device(table, device("10.0.0.2", "b"), T0), RecordOutcome::Added);
  EXPECT_EQ(record_device(table, device("10.0.0.1", "a"), T0 + 10), RecordOutcome::Added);
  auto again = device("10.0.0.2", "b2");
  again.receivers = {{"r", "R"}};
  again.input = InputAdvert{"AB", {"consent"}};
  EXPECT_EQ(record_device(table, again, T0 + 20), RecordOutcome::Updated);

  const auto list = fresh_devices(table, T0 + 20);
  ASSERT_EQ(ips(list), (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(list[0].hostname, "b2");
  EXPECT_EQ(list[0].last_seen, T0 + 20);
  EXPECT_EQ(list[0].receivers, again.receivers);
  EXPECT_EQ(list[0].input, again.input);
  EXPECT_EQ(logs.count("[DISCOVERY] Found device: b (10.0.0.2) with 0 receiver(s)"), 1u);
  EXPECT_EQ(logs.records().size(), 2u);  // a refresh logs nothing
}

TEST(DeviceTable, LastSeenIsTheTableClockNotTheRecords) {
  DeviceTable table;
  auto d = device("10.0.0.2");
  d.last_seen = 42;
  record_device(table, d, T0);
  EXPECT_EQ(fresh_devices(table, T0).at(0).last_seen, T0);
}

TEST(DeviceTable, ReadersNeverSeeEntriesFiveSecondsOld) {
  DeviceTable table;
  record_device(table, device("10.0.0.2"), T0);
  EXPECT_EQ(fresh_devices(table, T0 + 4999).size(), 1u);
  EXPECT_TRUE(fresh_devices(table, T0 + 5000).empty());
  EXPECT_TRUE(fresh_devices(table, T0 + 60'000).empty());
}

TEST(DeviceTable, FutureLastSeenCountsAsAgeZero) {
  DeviceTable table;
  record_device(table, device("10.0.0.2"), T0 + 10'000);
  EXPECT_EQ(fresh_devices(table, T0).size(), 1u);  // the system clock went back
  EXPECT_EQ(device_age_ms(device("x"), 0), 0u);
}

TEST(DeviceTable, AFullTableRefusesOnceThenAdmitsAfterPruning) {
  DeviceTable table;
  testing::LogCapture logs("vendaro_lib::discovery");
  for (int i = 0; i < 64; ++i) {
    record_device(table, device("10.0.1." + std::to_string(i)), i < 3 ? T0 : T0 + 3000);
  }
  // Three entries have expired but are still held: they count against the limit.
  const std::uint64_t now = T0 + 5500;
  EXPECT_EQ(fresh_devices(table, now).size(), 61u);
  EXPECT_EQ(record_device(table, device("10.0.2.1"), now), RecordOutcome::Refused);
  EXPECT_EQ(logs.count("[DISCOVERY] Ignoring 10.0.2.1: too many devices"), 1u);
  EXPECT_EQ(record_device(table, device("10.0.2.1"), now + 1000), RecordOutcome::Added);
  const auto list = fresh_devices(table, now + 1000);
  EXPECT_EQ(list.size(), 62u);
  EXPECT_EQ(list.back().ip, "10.0.2.1");
}

TEST(DeviceTable, NeverHoldsMoreThanItsCapacity) {
  DeviceTable table;
  for (int i = 0; i < 300; ++i) {
    record_device(table, device("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)),
                  T0 + static_cast<std::uint64_t>(i));
  }
  auto guard = table.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->size(), MAX_DISCOVERED_DEVICES);
}

TEST(DeviceTable, PruningKeepsOrderAndAnyRecordPrunes) {
  DeviceTable table;
  record_device(table, device("10.0.0.1"), T0);
  record_device(table, device("10.0.0.2"), T0 + 2000);
  record_device(table, device("10.0.0.3"), T0 + 4000);
  // A refresh of .3 at T0+6000 prunes .1 (6000 old) and keeps .2 (4000 old).
  record_device(table, device("10.0.0.3"), T0 + 6000);
  auto guard = table.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(ips(**guard), (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
}

TEST(DeviceTable, ANewAddressIsANewEntryAndTheOldOneExpires) {
  DeviceTable table;
  record_device(table, device("192.168.1.5", "laptop"), T0);
  record_device(table, device("192.168.1.6", "laptop"), T0 + 1000);
  EXPECT_EQ(ips(fresh_devices(table, T0 + 1000)),
            (std::vector<std::string>{"192.168.1.5", "192.168.1.6"}));
  EXPECT_EQ(ips(fresh_devices(table, T0 + 5000)), (std::vector<std::string>{"192.168.1.6"}));
}

TEST(DeviceTable, PoisonedTableDropsRecordsAndReadsEmpty) {
  DeviceTable table;
  record_device(table, device("10.0.0.1"), T0);
  poison(table);
  EXPECT_EQ(record_device(table, device("10.0.0.2"), T0), RecordOutcome::Dropped);
  EXPECT_TRUE(fresh_devices(table, T0).empty());
  clear_devices(table);  // left as it is, and no crash
}

TEST(ThisDeviceSlot, SetReadAndPoison) {
  ThisDeviceSlot slot;
  EXPECT_FALSE(read_this_device(slot));
  set_this_device(slot, device("10.77.0.1", "me"));
  EXPECT_EQ(read_this_device(slot)->hostname, "me");
  set_this_device(slot, std::nullopt);
  EXPECT_FALSE(read_this_device(slot));
  set_this_device(slot, device("10.77.0.1", "me"));
  poison(slot);
  EXPECT_FALSE(read_this_device(slot));
  set_this_device(slot, device("10.77.0.2"));  // dropped, no crash
  EXPECT_FALSE(read_this_device(slot));
}

TEST(Holders, CopiesAreDeepAndPoisonedHoldersReadEmpty) {
  ReceiverAdvertList rx(std::vector<ReceiverAdvert>{{"a", "A"}});
  InputAdvertSlot in(InputAdvert{"AB", {"consent"}});
  auto rx_copy = copy_receiver_adverts(&rx);
  auto in_copy = copy_input_advert(&in);
  (**rx.lock())[0].label = "changed";
  (**in.lock())->needs.clear();
  EXPECT_EQ(rx_copy, (std::vector<ReceiverAdvert>{{"a", "A"}}));
  EXPECT_EQ(in_copy->needs, (std::vector<std::string>{"consent"}));

  poison(rx);
  poison(in);
  EXPECT_TRUE(copy_receiver_adverts(&rx).empty());
  EXPECT_FALSE(copy_input_advert(&in));
  EXPECT_TRUE(copy_receiver_adverts(nullptr).empty());
  EXPECT_FALSE(copy_input_advert(nullptr));
}

TEST(FindDeviceByFingerprint, IgnoresAsciiCaseOnlyAndTakesTheFirst) {
  auto a = device("10.0.0.1", "a");
  auto b = device("10.0.0.2", "b");
  auto c = device("10.0.0.3", "c");
  b.input = InputAdvert{"00112233AABBCCDD", {}};
  c.input = InputAdvert{"00112233aabbccdd", {"consent"}};
  const std::vector<NetworkDevice> list{a, b, c};
  EXPECT_EQ(find_device_by_fingerprint(list, "00112233aabbccdd")->ip, "10.0.0.2");
  EXPECT_EQ(find_device_by_fingerprint(list, "00112233AABBCCDD")->ip, "10.0.0.2");
  EXPECT_FALSE(find_device_by_fingerprint(list, "00112233AABBCCD"));
  EXPECT_FALSE(find_device_by_fingerprint(list, "00112233AABBCCDDE"));
  EXPECT_FALSE(find_device_by_fingerprint(list, ""));
  EXPECT_FALSE(find_device_by_fingerprint({a}, "00112233AABBCCDD"));

  // Only A-Z/a-z fold: '@' (0x40) and '`' (0x60) differ by the case bit but are not letters.
  auto d = device("10.0.0.4");
  d.input = InputAdvert{"A@", {}};
  EXPECT_FALSE(find_device_by_fingerprint({d}, "a`"));
  EXPECT_TRUE(find_device_by_fingerprint({d}, "a@"));
}

}  // namespace
}  // namespace vendaro::discovery
