#pragma once

#include "audio/endpoints/receiver.h"
#include "audio/endpoints/sender.h"
#include "audio/endpoints/virtual_mic.h"
#include "discovery/records.h"
#include "input/service.h"

#include <memory>

namespace vendaro::app {

using SenderState = audio::SenderState;

using ReceiverState = audio::ReceiverState;

using VirtualMicState = audio::VirtualMicState;

// Keyboard, mouse and clipboard sharing: the service, once start-up made it. It stays empty for
// the life of the process when the service could not start.
struct InputState {
  std::unique_ptr<input::InputService> service;
};

}  // namespace vendaro::app
