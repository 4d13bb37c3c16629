#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "discovery/records.h"

namespace vendaro::discovery {

inline constexpr std::size_t MAX_DISCOVERED_DEVICES = 64;
inline constexpr std::uint64_t DEVICE_TTL_MS = 5000;

// Devices in order of first arrival.
using DeviceTable = core::Guarded<std::vector<NetworkDevice>>;
using ThisDeviceSlot = core::Guarded<std::optional<NetworkDevice>>;

// now - last_seen, 0 when last_seen lies in the future.
std::uint64_t device_age_ms(const NetworkDevice& d, std::uint64_t now_ms);

enum class RecordOutcome { Updated, Added, Refused, Dropped };

// One record from another device: refreshes the entry with the same ip, or appends it while the
// table holds fewer than `capacity` entries (expired ones count), then prunes every entry aged
// `ttl_ms` or more. A poisoned table drops the record untouched.
RecordOutcome record_device(DeviceTable& table, NetworkDevice record, std::uint64_t now_ms,
                            std::size_t capacity = MAX_DISCOVERED_DEVICES,
                            std::uint64_t ttl_ms = DEVICE_TTL_MS);

// Copies of the entries younger than `ttl_ms`, in table order; empty when poisoned.
std::vector<NetworkDevice> fresh_devices(DeviceTable& table, std::uint64_t now_ms,
                                         std::uint64_t ttl_ms = DEVICE_TTL_MS);

// Empties the table; a poisoned one is left as it is.
void clear_devices(DeviceTable& table);

// Replaces the slot; dropped when poisoned.
void set_this_device(ThisDeviceSlot& slot, std::optional<NetworkDevice> device);
// A copy of the slot; none when empty or poisoned.
std::optional<NetworkDevice> read_this_device(ThisDeviceSlot& slot);

// Copies of the shared holders; a missing or poisoned holder reads as empty.
std::vector<ReceiverAdvert> copy_receiver_adverts(ReceiverAdvertList* list);
std::optional<InputAdvert> copy_input_advert(InputAdvertSlot* slot);

// The first device whose input advert carries `fingerprint`, ignoring ASCII case.
std::optional<NetworkDevice> find_device_by_fingerprint(const std::vector<NetworkDevice>& devices,
                                                        std::string_view fingerprint);

}  // namespace vendaro::discovery
