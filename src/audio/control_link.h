#pragma once

#include <sys/socket.h>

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

#include "audio/crypto.h"

namespace vendaro::audio {

// An I/O failure as users see it: the system's text ("Connection refused (os error 111)") or
// one of our own ("failed to fill whole buffer"), with the errno when there is one.
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int err);
  static IoError custom(int code, std::string text) { return {code, std::move(text)}; }
  // Would-block, timed-out or interrupted: a read time-out rather than a broken link.
  bool is_transient() const;
  // The kind's name as logs show it ("ConnectionReset", "BrokenPipe", ...).
  std::string kind_name() const;
};

// A numeric socket address ("192.168.1.4:45680", "[fe80::1]:45680").
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // Parses without any name look-up. Error: "invalid socket address syntax".
  static tl::expected<SocketAddress, std::string> parse(std::string_view text);
  static SocketAddress from_sockaddr(const sockaddr* sa, socklen_t len);
  // "ip:port", with the IPv6 address in brackets.
  std::string to_string() const;
  // The address part alone.
  std::string ip_string() const;
  std::uint16_t port() const;
};

// The target and a port joined by a colon; a target that contains a colon and does not begin
// with "[" goes in square brackets.
std::string join_host_port(std::string_view target, std::uint16_t port);

// One connected TCP socket, closed when dropped. Blocking unless told otherwise.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() { close(); }
  TcpStream(TcpStream&& o) noexcept : fd_(o.release()) {}
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Connects within `timeout`; a time-out answers "connection timed out".
  static tl::expected<TcpStream, IoError> connect(const SocketAddress& to,
                                                  std::chrono::milliseconds timeout);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void close();
  // Ends both directions at once (the peer sees end of stream) without releasing the socket.
  void shutdown();

  // Reads exactly out.size() bytes; an early end answers "failed to fill whole buffer".
  tl::expected<void, IoError> read_exact(std::span<std::uint8_t> out);
  // Reads what is there, at most out.size() bytes; 0 means end of stream.
  tl::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out);
  tl::expected<void, IoError> write_all(std::span<const std::uint8_t> data);

  // None removes the time-out.
  tl::expected<void, IoError> set_read_timeout(std::optional<std::chrono::milliseconds> t);
  tl::expected<void, IoError> set_write_timeout(std::optional<std::chrono::milliseconds> t);
  tl::expected<void, IoError> set_nodelay(bool on);
  tl::expected<void, IoError> set_blocking(bool on);
  std::optional<SocketAddress> peer_address() const;

 private:
  int fd_ = -1;
};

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

// After a successful exchange: TCP_NODELAY on, no read or write time-outs. Failures are ignored.
void prepare_control_link(TcpStream& link);

// Writes the one SenderInfo frame of a session. Errors: "Confirm encrypt failed", "Sender info
// is too long" (nothing written), "Sender info write failed: {}".
tl::expected<void, std::string> send_sender_info(TcpStream& link, const SessionKey& key,
                                                 const SenderInfo& info);
// Reads the SenderInfo frame with a 1 s read time-out (left set afterwards); any failure gives
// none.
std::optional<SenderInfo> read_sender_info(
    TcpStream& link, const SessionKey& key,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1'000));

inline constexpr std::chrono::milliseconds CONTROL_LINK_POLL{200};

// Watches a control link on which nothing more is expected: bytes read are ignored. Returns true
// when the peer closed it or it failed, false when `running` cleared or `stop` was set. The link
// is closed on return.
bool watch_control_link(TcpStream link, const std::atomic<bool>& stop,
                        const std::atomic<bool>& running,
                        std::chrono::milliseconds poll = CONTROL_LINK_POLL);

// The sender's link watch thread body: watches the link and then clears `link_alive`, which
// ends the capture session.
void sender_link_watch_thread(TcpStream link, std::shared_ptr<std::atomic<bool>> stop,
                              std::shared_ptr<std::atomic<bool>> running,
                              std::shared_ptr<std::atomic<bool>> link_alive,
                              std::chrono::milliseconds poll = CONTROL_LINK_POLL);

}  // namespace vendaro::audio
