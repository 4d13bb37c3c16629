#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/states.h"
#include "core/blocking_pool.h"
#include "core/guarded.h"
#include "discovery/records.h"
#include "discovery/service.h"
#include "shell/shell.h"

namespace vendaro::app {

// The application handle: the five managed states, one instance each for the life of the
// process, each behind its own lock, and what the commands reach through the handle.
class App {
 public:
  App(std::vector<std::string> args, discovery::ReceiverAdvertListPtr receiver_adverts,
      discovery::InputAdvertSlotPtr input_advert,
      discovery::DiscoveryOptions discovery_options = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::vector<std::string>& args() const { return args_; }
  const discovery::ReceiverAdvertListPtr& receiver_adverts() const { return receiver_adverts_; }
  const discovery::InputAdvertSlotPtr& input_advert() const { return input_advert_; }

  core::BlockingPool& pool() { return pool_; }
  // The shell, once built; null before.
  shell::Shell* shell() const { return shell_; }
  void set_shell(shell::Shell* s) { shell_ = s; }

  // Managed states, in registration order.
  core::Guarded<SenderState> sender_state;
  core::Guarded<ReceiverState> receiver_state;
  core::Guarded<discovery::DiscoveryService> discovery_state;
  core::Guarded<VirtualMicState> virtual_mic_state;
  core::Guarded<InputState> input_state;

 private:
  std::vector<std::string> args_;
  discovery::ReceiverAdvertListPtr receiver_adverts_;
  discovery::InputAdvertSlotPtr input_advert_;
  shell::Shell* shell_ = nullptr;
  core::BlockingPool pool_;
};

}  // namespace vendaro::app
