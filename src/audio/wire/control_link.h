#pragma once

#include <tl/expected.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wire/crypto.h"
#include "net/tcp.h"

namespace vendaro::audio {

inline constexpr std::array<std::uint8_t, 4> SENDER_INFO_MAGIC = {'V', 'D', 'I', '1'};
inline constexpr std::size_t MAX_SEALED_SENDER_INFO = 1'024;
inline constexpr std::size_t SENDER_INFO_LABEL_CHARS = 64;

// The identity a sender announces once on its stream's control link.
struct SenderInfo {
  std::string id;
  std::string label;
  bool operator==(const SenderInfo&) const = default;
};

// The compact JSON text {"id":…,"label":…} with the label cut to 64 characters.
std::string sender_info_json(const SenderInfo& info);
// An object with exactly one text "id" and one text "label"; other members are ignored.
std::optional<SenderInfo> parse_sender_info_json(std::string_view text);
// The whole frame: "VDI1", u16 length, the sealed JSON. Errors: "Confirm encrypt failed",
// "Sender info is too long".
tl::expected<std::vector<std::uint8_t>, std::string> seal_sender_info_frame(const SessionKey& key,
                                                                            const SenderInfo& info);
// Opens the sealed part of a frame (what follows the 6-byte frame header).
std::optional<SenderInfo> open_sender_info(const SessionKey& key,
                                           std::span<const std::uint8_t> sealed);

// Nothing travels on a control link once the identity is through, so a peer that vanished
// without a close (power lost, asleep, off the network) is found by keep-alive probes: the idle
// link is probed after CONTROL_LINK_KEEPALIVE_IDLE, then every CONTROL_LINK_KEEPALIVE_INTERVAL,
// and fails once the peer has been silent for CONTROL_LINK_GIVE_UP.
inline constexpr std::chrono::seconds CONTROL_LINK_KEEPALIVE_IDLE{3};
inline constexpr std::chrono::seconds CONTROL_LINK_KEEPALIVE_INTERVAL{1};
inline constexpr std::chrono::milliseconds CONTROL_LINK_GIVE_UP{8'000};

// After a successful exchange: TCP_NODELAY on, the keep-alive above, no read or write
// time-outs. Failures are ignored.
void prepare_control_link(net::TcpStream& link);

// Writes the one SenderInfo frame of a session. Errors: "Confirm encrypt failed", "Sender info
// is too long" (nothing written), "Sender info write failed: {}".
tl::expected<void, std::string> send_sender_info(net::TcpStream& link, const SessionKey& key,
                                                 const SenderInfo& info);
// Reads the SenderInfo frame with a 1 s read time-out (left set afterwards); any failure gives
// none.
std::optional<SenderInfo> read_sender_info(
    net::TcpStream& link, const SessionKey& key,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1'000));

inline constexpr std::chrono::milliseconds CONTROL_LINK_POLL{200};
// What a watch reads at once, and how much it drops in a second before it pauses reading.
inline constexpr std::size_t CONTROL_LINK_DISCARD_BLOCK = 4'096;
inline constexpr std::size_t CONTROL_LINK_DISCARD_BUDGET = 64 * 1'024;

// Watches a control link on which nothing more is expected: bytes read are dropped, at most
// CONTROL_LINK_DISCARD_BUDGET a second (past it the peer is left to wait). Returns true
// when the peer closed it or it failed (a silent peer's keep-alive time-out included), false
// when `running` cleared or `stop` was set. The link is closed on return.
bool watch_control_link(net::TcpStream link, const std::atomic<bool>& stop,
                        const std::atomic<bool>& running,
                        std::chrono::milliseconds poll = CONTROL_LINK_POLL);

// The sender's link watch thread body: watches the link and then clears `link_alive`, which
// ends the capture session.
void sender_link_watch_thread(net::TcpStream link, std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<std::atomic<bool>> running,
                              std::shared_ptr<std::atomic<bool>> link_alive,
                              std::chrono::milliseconds poll = CONTROL_LINK_POLL);

}  // namespace vendaro::audio
