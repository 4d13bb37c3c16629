#pragma once

#include "audio/receiver.h"
#include "audio/sender.h"
#include "audio/virtual_mic.h"
#include "discovery/records.h"

namespace vendaro::app {

using SenderState = audio::SenderState;

using ReceiverState = audio::ReceiverState;

using VirtualMicState = audio::VirtualMicState;

// The input service comes with keyboard and mouse sharing; until then the state holds nothing
// and the input commands are not served.
struct InputState {};

}  // namespace vendaro::app
