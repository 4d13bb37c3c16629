#pragma once

#include <atomic>
#include <memory>

#include "discovery/records.h"

namespace vendaro::app {

// Audio and input states that their subsystems fill in; until a subsystem lands its state holds
// nothing and its commands are not served.
struct SenderState {};

struct ReceiverState {
  explicit ReceiverState(discovery::ReceiverAdvertListPtr adverts) : adverts(std::move(adverts)) {}
  discovery::ReceiverAdvertListPtr adverts;
};

struct VirtualMicState {
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
};

struct InputState {};

}  // namespace vendaro::app
