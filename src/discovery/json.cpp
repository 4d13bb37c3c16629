#include "discovery/json.h"

namespace vendaro::discovery {

void write_receiver_advert(core::json::Writer& w, const ReceiverAdvert& advert) {
  w.begin_object();
  w.key("id").string(advert.id);
  w.key("label").string(advert.label);
  w.end_object();
}

void write_input_advert(core::json::Writer& w, const InputAdvert& advert) {
  w.begin_object();
  w.key("fingerprint").string(advert.fingerprint);
  w.key("needs").begin_array();
  for (const auto& token : advert.needs) w.string(token);
  w.end_array();
  w.end_object();
}

void write_network_device(core::json::Writer& w, const NetworkDevice& device) {
  w.begin_object();
  w.key("ip").string(device.ip);
  w.key("hostname").string(device.hostname);
  w.key("last_seen").u64(device.last_seen);
  w.key("receivers").begin_array();
  for (const auto& r : device.receivers) write_receiver_advert(w, r);
  w.end_array();
  w.key("input");
  if (device.input) {
    write_input_advert(w, *device.input);
  } else {
    w.null();
  }
  w.end_object();
}

void write_network_devices(core::json::Writer& w, const std::vector<NetworkDevice>& devices) {
  w.begin_array();
  for (const auto& d : devices) write_network_device(w, d);
  w.end_array();
}

void write_optional_network_device(core::json::Writer& w,
                                   const std::optional<NetworkDevice>& device) {
  if (device) {
    write_network_device(w, *device);
  } else {
    w.null();
  }
}

}  // namespace vendaro::discovery
