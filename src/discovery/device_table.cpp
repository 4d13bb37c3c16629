#include "discovery/device_table.h"

#include <algorithm>

#include "core/log.h"
#include "discovery/text.h"

namespace vendaro::discovery {
namespace {

auto& log() {
  static auto l = core::logger("vendaro_lib::discovery");
  return l;
}

}  // namespace

std::uint64_t device_age_ms(const NetworkDevice& d, std::uint64_t now_ms) {
  return now_ms > d.last_seen ? now_ms - d.last_seen : 0;
}

RecordOutcome record_device(DeviceTable& table, NetworkDevice record, std::uint64_t now_ms,
                            std::size_t capacity, std::uint64_t ttl_ms) {
  auto guard = table.lock();
  if (!guard) return RecordOutcome::Dropped;
  auto& entries = **guard;

  RecordOutcome outcome;
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const NetworkDevice& d) { return d.ip == record.ip; });
  if (same != entries.end()) {
    same->hostname = std::move(record.hostname);
    same->receivers = std::move(record.receivers);
    same->input = std::move(record.input);
    same->last_seen = now_ms;
    outcome = RecordOutcome::Updated;
  } else if (entries.size() >= capacity) {
    log()->debug("[DISCOVERY] Ignoring {}: too many devices", record.ip);
    outcome = RecordOutcome::Refused;
  } else {
    record.last_seen = now_ms;
    log()->info("[DISCOVERY] Found device: {} ({}) with {} receiver(s)", record.hostname, record.ip,
                record.receivers.size());
    entries.push_back(std::move(record));
    outcome = RecordOutcome::Added;
  }

  std::erase_if(entries,
                [&](const NetworkDevice& d) { return device_age_ms(d, now_ms) >= ttl_ms; });
  return outcome;
}

std::vector<NetworkDevice> fresh_devices(DeviceTable& table, std::uint64_t now_ms,
                                         std::uint64_t ttl_ms) {
  std::vector<NetworkDevice> out;
  auto guard = table.lock();
  if (!guard) return out;
  for (const auto& d : **guard) {
    if (device_age_ms(d, now_ms) < ttl_ms) out.push_back(d);
  }
  return out;
}

void clear_devices(DeviceTable& table) {
  if (auto guard = table.lock()) (*guard)->clear();
}

void set_this_device(ThisDeviceSlot& slot, std::optional<NetworkDevice> device) {
  if (auto guard = slot.lock()) **guard = std::move(device);
}

std::optional<NetworkDevice> read_this_device(ThisDeviceSlot& slot) {
  auto guard = slot.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

std::vector<ReceiverAdvert> copy_receiver_adverts(ReceiverAdvertList* list) {
  if (list == nullptr) return {};
  auto guard = list->lock();
  if (!guard) return {};
  return **guard;
}

std::optional<InputAdvert> copy_input_advert(InputAdvertSlot* slot) {
  if (slot == nullptr) return std::nullopt;
  auto guard = slot->lock();
  if (!guard) return std::nullopt;
  return **guard;
}

std::optional<NetworkDevice> find_device_by_fingerprint(const std::vector<NetworkDevice>& devices,
                                                        std::string_view fingerprint) {
  for (const auto& d : devices) {
    if (d.input && equals_ignore_ascii_case(d.input->fingerprint, fingerprint)) return d;
  }
  return std::nullopt;
}

}  // namespace vendaro::discovery
