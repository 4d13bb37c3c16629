#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/backend/backend.h"
#include "audio/backend/devices.h"
#include "audio/dsp/codec.h"
#include "audio/dsp/resample.h"
#include "audio/endpoints/endpoint_config.h"
#include "audio/wire/control_link.h"
#include "audio/wire/crypto.h"
#include "audio/wire/datagram.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "net/udp.h"

namespace vendaro::audio {

inline constexpr std::uint8_t SENDER_TYPE_OF_SERVICE = 184;  // DSCP 46, expedited forwarding
inline constexpr std::uint64_t LAST_SEQUENCE_NUMBER = 4'294'967'295ULL;
inline constexpr std::uint64_t PROGRESS_LOG_EVERY = 100;
inline constexpr std::chrono::milliseconds SESSION_POLL{50};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using SharedGain = std::shared_ptr<std::atomic<float>>;

// Where a capture session's datagrams go. `send` is called on the audio thread for every packet:
// it must not block and must not allocate.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // 0 on success, else the errno of the failure.
  virtual int send(std::span<const std::uint8_t> datagram) = 0;
};

// A UDP socket bound to an ephemeral port of the destination's address family, sending without
// waiting (a full send buffer is a send error, never a stall of the audio thread).
class UdpDatagramSink final : public DatagramSink {
 public:
  // Errors: "Failed to create UDP socket: {}".
  static tl::expected<std::unique_ptr<UdpDatagramSink>, std::string> open(
      const net::SocketAddress& destination);
  ~UdpDatagramSink() override = default;
  UdpDatagramSink(const UdpDatagramSink&) = delete;
  UdpDatagramSink& operator=(const UdpDatagramSink&) = delete;

  int send(std::span<const std::uint8_t> datagram) override;
  // Marks outgoing packets with this type-of-service byte; 0 or the errno.
  int set_type_of_service(std::uint8_t tos);
  // "ip:port" of the bound socket, none when it cannot be read.
  std::optional<std::string> local_address() const;

 private:
  UdpDatagramSink(net::UdpSocket socket, net::SocketAddress destination)
      : socket_(std::move(socket)), destination_(destination) {}
  net::UdpSocket socket_;
  net::SocketAddress destination_;
};

// What one session shares with the worker and the runtime.
struct CaptureShares {
  SharedCounter packets;
  SharedGain gain;
  SharedFlag link_alive;
};

// One capture session's pipeline, behind a lock shared by the capture callback (every block)
// and the default-device follower (reconfigure). Everything a packet needs is made here, so a
// block allocates nothing.
class CaptureState {
 public:
  // `send_channels` is the encoder's; `device_rate` 0 counts as 1 and `device_channels` 0 as 1.
  CaptureState(std::string destination, std::unique_ptr<DatagramSink> sink, AudioEncoder encoder,
               const SessionKey& session_key, std::uint32_t stream_id, std::uint32_t device_rate,
               unsigned device_channels, CaptureShares shares,
               core::Clock& clock = core::system_clock());

  // One block of interleaved device samples: convert, scale, resample, cut, encode, seal, send.
  void process_input(std::span<const float> samples);
  // After the follower reopened the capture on another device.
  void reconfigure(std::uint32_t sample_rate, unsigned channels);

  const std::string& destination() const { return destination_; }
  unsigned send_channels() const { return encoder_.channels(); }
  unsigned device_channels() const { return device_channels_; }
  const LinearResampler& resampler() const { return resampler_; }
  bool reopened() const { return reopened_; }

 private:
  void reset_resampler(std::uint32_t rate);
  void send_packet(std::span<const float> samples);

  std::string destination_;
  std::unique_ptr<DatagramSink> sink_;
  AudioEncoder encoder_;
  LinearResampler resampler_;
  std::vector<float> converted_;
  std::vector<std::uint8_t> datagram_;
  core::Clock& clock_;
  core::Clock::TimePoint last_callback_;
  CaptureShares shares_;
  SessionKey session_key_;
  std::uint32_t stream_id_;
  unsigned device_channels_;
  bool reopened_ = false;
  // A failure that repeats on every packet is worth one error record; the rest go to debug.
  bool seal_error_logged_ = false;
  bool send_error_logged_ = false;
};

using SharedCaptureState = std::shared_ptr<core::Guarded<CaptureState>>;

// The stream configuration for capturing from `device` as `mode` wants it. Error: "Failed to get
// input config: {}".
tl::expected<backend::StreamConfig, std::string> choose_input_config(const backend::Device& device,
                                                                     ChannelMode mode);

// The data callback of a capture stream: blocks go through the capture state while `running`
// and `link_alive` are both set, and are dropped otherwise (or when the lock is poisoned).
backend::InputCallback capture_data_callback(SharedCaptureState state, SharedFlag running,
                                             SharedFlag link_alive);
// The error callback: a device that went away sets `device_lost`; every error is logged.
backend::ErrorCallback capture_error_callback(DeviceLostFlag device_lost);

// Builds and starts a 32-bit float capture stream on `device` (a loopback capture when it is an
// output). Errors: "Failed to build input stream: {}", "Failed to start input stream: {}". Must
// not be called with the capture state's lock held.
tl::expected<StreamSlot, std::string> build_capture_stream(
    const backend::DevicePtr& device, const backend::StreamConfig& config, SharedCaptureState state,
    SharedFlag running, SharedFlag link_alive, DeviceLostFlag device_lost);

// One handshake's worth of streaming.
struct CaptureSession {
  std::string target;  // the receiver's address text
  SessionKey session_key{};
  std::uint32_t stream_id = 0;
  CaptureShares shares;
};

struct CaptureOptions {
  std::uint16_t udp_port = AUDIO_UDP_PORT;
  std::chrono::milliseconds poll = SESSION_POLL;
  backend::Host* host = nullptr;  // null: the process's default host
  core::Clock* clock = nullptr;   // null: the system clock
  // Null: datagrams go over UDP to the target; tests may catch them instead.
  std::function<std::unique_ptr<DatagramSink>()> make_sink;
};

// Opens the capture device (the followed default input with no id or "default"), the socket and
// the encoder, and streams until `running` or `link_alive` clears; then answers normally. An
// error answers the reason capture could not start.
tl::expected<void, std::string> run_capture_session(const std::optional<std::string>& device_id,
                                                    ChannelMode mode, const CaptureSession& session,
                                                    const SharedFlag& running,
                                                    const CaptureOptions& options = {});

}  // namespace vendaro::audio
