#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "discovery/device_table.h"
#include "discovery/lan_interface.h"
#include "discovery/records.h"

namespace vendaro::discovery {

inline constexpr Ipv4Address DISCOVERY_GROUP{{224, 0, 0, 167}};
inline constexpr std::uint16_t DISCOVERY_PORT = 45679;
inline constexpr std::chrono::milliseconds ANNOUNCE_INTERVAL{1000};
inline constexpr std::chrono::milliseconds LAN_RECHECK_INTERVAL{3000};
inline constexpr std::chrono::milliseconds DISCOVERY_RETRY_DELAY{3000};
inline constexpr std::chrono::milliseconds RECV_ERROR_PAUSE{1000};
inline constexpr std::chrono::milliseconds DISCOVERY_POLL_STEP{100};
inline constexpr std::size_t ANNOUNCE_BUFFER_SIZE = 8192;

// Answers this device's LAN address, or none while there is none.
using AddressPicker = std::function<std::optional<Ipv4Address>()>;

struct DiscoveryOptions {
  std::uint16_t port = DISCOVERY_PORT;
  Ipv4Address group = DISCOVERY_GROUP;
  AddressPicker pick_address;           // unset: pick_lan_ipv4
  std::optional<std::string> hostname;  // unset: local_hostname() at every start
};

// Announces this device on the LAN once a second and keeps the table of the devices heard in the
// last DEVICE_TTL_MS. One thread while running. start/stop are meant to be called by one owner
// (the discovery state's lock holder); the readers may be called from any thread.
class DiscoveryService {
 public:
  DiscoveryService(ReceiverAdvertListPtr receivers, InputAdvertSlotPtr input,
                   core::Clock& clock = core::system_clock(), DiscoveryOptions options = {});
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  // Starts the discovery thread; does nothing while running.
  void start();
  // Ends and joins the thread, then empties the table; this device's record is kept. Does nothing
  // while stopped. Returns within about two poll steps.
  void stop();
  bool is_running() const;

  // This device's own record; none before a LAN interface is set up and while there is none.
  std::optional<NetworkDevice> this_device() const;
  // Copies of the devices heard less than DEVICE_TTL_MS ago, in order of first arrival.
  std::vector<NetworkDevice> devices() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// This machine's name: COMPUTERNAME when set and valid UTF-8 (even empty), else the system's
// host name, else "Unknown".
std::string local_hostname();

}  // namespace vendaro::discovery
