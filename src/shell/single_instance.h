#pragma once

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace vendaro::shell {

// What a second start hands to the running instance.
struct HandOver {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const HandOver&) const = default;
};

// Framing on the socket: "VHO1", a u32 little-endian length, then cwd and the arguments, each
// ended by a NUL byte. The running instance answers one byte 0x06 once it has the message.
inline constexpr std::size_t HAND_OVER_MAX_BYTES = 1 << 20;
std::string encode_hand_over(const HandOver& message);
// Decodes a whole message (header included); an error for anything malformed.
tl::expected<HandOver, std::string> decode_hand_over(std::string_view bytes);

// The folder of the lock and the socket: $XDG_RUNTIME_DIR/<identifier>, or
// /tmp/<identifier>-<uid> without a runtime folder. Created with mode 0700; refused when it is
// not a folder of ours.
tl::expected<std::filesystem::path, std::string> instance_dir(const std::string& identifier);

// The running instance's side: holds the lock for the life of the process and listens for
// hand-overs from same-user processes on its own thread ("single-instance").
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // `on_hand_over` runs on the listener thread for every accepted message.
  void start(std::function<void(HandOver)> on_hand_over);
  void stop();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  friend struct InstanceClaim;
  InstanceServer(std::filesystem::path dir, int lock_fd, int listen_fd, int wake_fd[2]);
  void serve(std::function<void(HandOver)> on_hand_over);
  std::filesystem::path dir_;
  int lock_fd_;
  int listen_fd_;
  int wake_[2];
  std::thread thread_;
};

struct HandedOver {};
// Another live process holds the lock but did not take the hand-over: why.
struct HandOverFailed {
  std::string reason;
};

// Takes the single-instance lock in `dir`, or, when another process holds it, hands `message`
// to it and waits up to `timeout` for its acknowledgement. An error: the lock itself could not
// be used (the caller may run without it).
struct InstanceClaim {
  static tl::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver, HandOverFailed>,
                      std::string>
  claim(const std::filesystem::path& dir, const HandOver& message,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
};

}  // namespace vendaro::shell
