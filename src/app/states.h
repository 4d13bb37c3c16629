#pragma once

#include <atomic>
#include <memory>

#include "audio/receiver.h"
#include "audio/sender.h"
#include "audio/virtual_mic.h"
#include "discovery/records.h"

namespace vendaro::app {

// Audio and input states that their subsystems fill in; until a subsystem lands its state holds
// nothing and its commands are not served.
using SenderState = audio::SenderState;

using ReceiverState = audio::ReceiverState;

// The device layer's state, with its active flag also reachable as a member.
struct VirtualMicState : audio::VirtualMicState {
  std::shared_ptr<std::atomic<bool>> active = active_flag();
};

struct InputState {};

}  // namespace vendaro::app
