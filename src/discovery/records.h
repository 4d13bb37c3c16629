#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"

namespace vendaro::discovery {

// One running receiver as announced.
struct ReceiverAdvert {
  std::string id;
  std::string label;
  bool operator==(const ReceiverAdvert&) const = default;
};

// The keyboard-and-mouse advert of a device that can be controlled.
struct InputAdvert {
  std::string fingerprint;
  std::vector<std::string> needs;
  bool operator==(const InputAdvert&) const = default;
};

// One device heard on the LAN, or this machine's own record.
struct NetworkDevice {
  std::string ip;
  std::string hostname;
  std::uint64_t last_seen = 0;  // ms since the Unix epoch
  std::vector<ReceiverAdvert> receivers;
  std::optional<InputAdvert> input;
  bool operator==(const NetworkDevice&) const = default;
};

// Shared holders, made once at start-up and never replaced: written by the audio receivers and
// the input receiving side, read by the discovery thread before each announcement.
using ReceiverAdvertList = core::Guarded<std::vector<ReceiverAdvert>>;
using InputAdvertSlot = core::Guarded<std::optional<InputAdvert>>;
using ReceiverAdvertListPtr = std::shared_ptr<ReceiverAdvertList>;
using InputAdvertSlotPtr = std::shared_ptr<InputAdvertSlot>;

}  // namespace vendaro::discovery
