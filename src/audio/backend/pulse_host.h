#pragma once

#include "audio/backend/backend.h"

#include <chrono>
#include <string>

namespace vendaro::audio::backend {

// PulseAudio (and PipeWire through pipewire-pulse). Capture devices are the sources that are not
// monitors, render devices the sinks; the loopback of a sink records its monitor source. A
// device's name is its description. Every stream has its own connection and threaded main loop,
// so its callbacks run on that loop's thread, with at most 10 ms of audio each; it is pinned to its
// device (no moving), which is how device loss reaches the caller. A stream of one or two channels
// on a device with another count is converted on our side, so levels do not depend on the
// server's mixing weights. Listing queries open a short connection each, so a restarted server
// is found again and a missing one fails fast. The server is never spawned.
class PulseHost final : public Host {
 public:
  struct Options {
    // Bound on connecting and on each answer of the server.
    std::chrono::milliseconds timeout{2000};
    std::string app_name = "Vendaro";
  };

  PulseHost() : PulseHost(Options{}) {}
  explicit PulseHost(Options options);

  std::string_view id() const override { return "pulse"; }
  tl::expected<std::vector<DevicePtr>, std::string> input_devices() override;
  tl::expected<std::vector<DevicePtr>, std::string> output_devices() override;
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;

 private:
  Options options_;
};

}  // namespace vendaro::audio::backend
