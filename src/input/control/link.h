#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "input/settings/config.h"
#include "input/wire/protocol.h"
#include "input/wire/secure.h"

// The link from this controlling device to one target: its worker, which dials, pairs, writes
// what the controller queues and pings while the link is live.
namespace vendaro::input {

class ControllerShared;

inline constexpr std::chrono::milliseconds LINK_RETRY_INITIAL{500};
inline constexpr std::chrono::milliseconds LINK_RETRY_MAX{3000};
inline constexpr std::chrono::milliseconds LINK_DECLINED_WAIT{15000};
inline constexpr std::chrono::milliseconds LINK_PING_INTERVAL{1000};
inline constexpr std::chrono::milliseconds LINK_WAIT_SLICE{100};

// How the link reaches the rest of the service.
struct LinkEnvironment {
  DeviceIdentity identity;
  std::string device_name;
  // Fingerprint to the address of the discovered device that advertises it.
  std::function<std::optional<std::string>(const std::string&)> resolver;
  // A copy of the stored settings (for the `confirmed` flags).
  std::function<InputSettings()> settings_snapshot;
  // Stores a learned fingerprint (and marks the target unconfirmed).
  std::function<void(const std::string& id, const std::string& fingerprint)> set_target_fingerprint;
  // Marks the stored target confirmed and saves (a failed save is logged by the store).
  std::function<void(const std::string& id)> mark_target_confirmed;
  // Removes every stored target with this id, saves, and answers the settings now stored.
  std::function<InputSettings(const std::string& id)> remove_target;
  // Dials and runs the initiator handshake; hands over the socket once it is connected, so that
  // stopping can cut a slow handshake short.
  using SocketSeen = std::function<void(int fd)>;
  std::function<tl::expected<SecureLink, std::string>(const std::string& address,
                                                      const SocketSeen& on_socket)>
      connect;
  const core::Clock* clock = &core::system_clock();
  // Pauses are measured on this clock in slices of LINK_WAIT_SLICE; tests shorten the slice.
  std::chrono::milliseconds wait_slice = LINK_WAIT_SLICE;
};

// connect_secure_link, handing the connected socket to `on_socket` before the handshake.
tl::expected<SecureLink, std::string> dial_target(const std::string& host,
                                                  const DeviceIdentity& identity,
                                                  const std::string& device_name,
                                                  const LinkEnvironment::SocketSeen& on_socket,
                                                  LinkOptions options = {});

// The controller's handle on one link worker.
class TargetLink {
 public:
  TargetLink(std::string id, InputTarget target);
  ~TargetLink();
  // Runs the worker on "input-link-{id}". False when the thread could not be started.
  bool start(std::shared_ptr<ControllerShared> shared, std::shared_ptr<const LinkEnvironment> env);
  // Sets `stop` and closes a live link; does not wait.
  void signal_stop();
  // signal_stop, then waits for the thread.
  void stop();
  // The worker's copy of its target (it writes a learned fingerprint into it).
  std::optional<InputTarget> target() const;

  struct Shared {
    std::atomic<bool> stop{false};
    core::Guarded<std::optional<LinkSender>> live_link;
    core::Guarded<InputTarget> target;
    // A connection attempt in progress, so that stopping can cut it short.
    std::mutex dialing_mu;
    int dialing_fd = -1;
  };

 private:
  std::string id_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The worker loop; returns when `stop` is set.
void run_target_link(const std::string& id, ControllerShared& shared, const LinkEnvironment& env,
                     TargetLink::Shared& link);

// Whether a running link must restart for this new target: gone, or another ip, or a
// fingerprint added, removed or changed (even in letter case).
bool link_needs_restart(const std::optional<InputTarget>& running, const InputTarget* next);

}  // namespace vendaro::input
