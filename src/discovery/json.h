#pragma once

#include <optional>
#include <vector>

#include "core/json.h"
#include "discovery/records.h"

namespace vendaro::discovery {

// The JSON forms answered to the page; every key always written, in declaration order.
void write_receiver_advert(core::json::Writer& w, const ReceiverAdvert& advert);
void write_input_advert(core::json::Writer& w, const InputAdvert& advert);
void write_network_device(core::json::Writer& w, const NetworkDevice& device);
// The answer of get_network_devices.
void write_network_devices(core::json::Writer& w, const std::vector<NetworkDevice>& devices);
// The answer of get_this_device: the record, or null.
void write_optional_network_device(core::json::Writer& w,
                                   const std::optional<NetworkDevice>& device);

}  // namespace vendaro::discovery
