#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/states.h"
#include "core/blocking_pool.h"
#include "core/guarded.h"
#include "discovery/records.h"
#include "discovery/service.h"
#include "shell/shell.h"

namespace vendaro::app {

// One-shot work on a thread of its own that nobody waits for while it runs (the setup step
// returns at once and commands are served meanwhile), joined when the owner ends. The join waits
// up to `bound`, then says so in the log and keeps waiting: the work uses state its owner is
// about to destroy, so it cannot be left behind.
class OwnedWorker {
 public:
  static constexpr std::chrono::seconds DEFAULT_JOIN_BOUND{2};

  explicit OwnedWorker(std::chrono::milliseconds bound = DEFAULT_JOIN_BOUND) : bound_(bound) {}
  OwnedWorker(const OwnedWorker&) = delete;
  OwnedWorker& operator=(const OwnedWorker&) = delete;
  ~OwnedWorker() { join(); }

  // Starts `work`; a worker that is still running is joined first.
  void start(std::function<void()> work);
  // Waits for the work to end (see above); does nothing when none was started.
  void join();

 private:
  std::chrono::milliseconds bound_;
  std::future<void> done_;
  std::thread thread_;
};

// The application handle: the managed states (senders, receivers, discovery, virtual
// microphone, input), one instance each for the life of the process, each behind its own lock,
// and what the commands reach through the handle.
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

  // The virtual microphone's start-up; declared after the states so it ends before them.
  OwnedWorker virtual_mic_startup;

  // The parts that run without the page are started once, by whichever of the shell's early
  // step and the setup step comes first.
  std::once_flag background_parts;

 private:
  std::vector<std::string> args_;
  discovery::ReceiverAdvertListPtr receiver_adverts_;
  discovery::InputAdvertSlotPtr input_advert_;
  shell::Shell* shell_ = nullptr;
  core::BlockingPool pool_;
};

}  // namespace vendaro::app
