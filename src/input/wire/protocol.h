#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/utf8.h"

namespace vendaro::input {

// The input protocol version this build speaks in its Hello.
inline constexpr std::uint8_t INPUT_PROTOCOL_VERSION = 2;
inline constexpr std::size_t MAX_HELLO_NAME_BYTES = 255;
inline constexpr std::size_t MAX_TEXT_BYTES = 4096;
inline constexpr std::size_t MAX_CLIPBOARD_CHUNK_BYTES = 32768;
// Largest encoding the encoder can produce: a full clipboard chunk.
inline constexpr std::size_t MAX_ENCODED_MESSAGE = 12 + MAX_CLIPBOARD_CHUNK_BYTES;

// The kinds of InputMessage, one struct each (reached as InputMessage::Key and so on).
namespace message {

struct Hello {
  std::uint8_t version = INPUT_PROTOCOL_VERSION;
  std::string name;
  bool operator==(const Hello&) const = default;
};
struct TakeControl {
  bool operator==(const TakeControl&) const = default;
};
struct ReleaseControl {
  bool operator==(const ReleaseControl&) const = default;
};
struct PointerMotion {
  float dx = 0;
  float dy = 0;
  bool operator==(const PointerMotion&) const = default;
};
struct MouseButton {
  std::uint16_t code = 0;
  bool pressed = false;
  bool operator==(const MouseButton&) const = default;
};
struct Scroll {
  float dx = 0;
  float dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  std::uint16_t code = 0;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct PairingPending {
  std::uint32_t code = 0;
  bool operator==(const PairingPending&) const = default;
};
struct PairingAccepted {
  bool operator==(const PairingAccepted&) const = default;
};
struct PairingDeclined {
  bool operator==(const PairingDeclined&) const = default;
};
struct ControlTakenBack {
  bool operator==(const ControlTakenBack&) const = default;
};
struct ClipboardChunk {
  std::uint32_t id = 0;
  std::uint8_t kind = 0;  // 0 text, 1 image; others travel and are refused by the transfer
  std::uint32_t total = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const ClipboardChunk&) const = default;
};

}  // namespace message

// The one message type of an input link: a tag byte (the alternative's index) followed by the
// fields of its kind, little-endian, no padding. No I/O here.
class InputMessage {
 public:
  using Hello = message::Hello;
  using TakeControl = message::TakeControl;
  using ReleaseControl = message::ReleaseControl;
  using PointerMotion = message::PointerMotion;
  using MouseButton = message::MouseButton;
  using Scroll = message::Scroll;
  using Key = message::Key;
  using Text = message::Text;
  using Ping = message::Ping;
  using Pong = message::Pong;
  using PairingPending = message::PairingPending;
  using PairingAccepted = message::PairingAccepted;
  using PairingDeclined = message::PairingDeclined;
  using ControlTakenBack = message::ControlTakenBack;
  using ClipboardChunk = message::ClipboardChunk;

  // Alternatives in tag order: the index is the wire tag.
  using Kind = std::variant<Hello, TakeControl, ReleaseControl, PointerMotion, MouseButton, Scroll,
                            Key, Text, Ping, Pong, PairingPending, PairingAccepted, PairingDeclined,
                            ControlTakenBack, ClipboardChunk>;

  InputMessage() = default;
  template <class T>
  requires std::is_constructible_v<Kind, T&&> InputMessage(T&& kind)
      : kind_(std::forward<T>(kind)) {}  // NOLINT: implicit by design

  const Kind& kind() const { return kind_; }
  Kind& kind() { return kind_; }
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_.index()); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind_);
  }

  // Never fails: names and texts are cut at a character boundary within their limits, clipboard
  // data to its first MAX_CLIPBOARD_CHUNK_BYTES bytes. Non-finite motion is written as given
  // (the receiver refuses it).
  std::vector<std::uint8_t> encode() const;
  // The same, appended to `out` (lets a sender reuse one buffer).
  void encode_into(std::vector<std::uint8_t>& out) const;

  // Strict: refuses an empty input, an unknown tag, short fields, a string count past the end,
  // invalid UTF-8, trailing bytes and non-finite motion or scroll. No reason is given; callers
  // name the refusal in their own words.
  static std::optional<InputMessage> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const InputMessage&) const = default;

 private:
  Kind kind_;
};

// Appends a u16 little-endian count and the text's first bytes up to `limit`, cut back to a
// character boundary. Bytes that are not UTF-8 are written as U+FFFD first, so the peer's strict
// decoder never refuses what we send.
void put_short_string(std::vector<std::uint8_t>& out, std::string_view text, std::size_t limit);

// Reads a short string at `cursor`, advancing it past the string on success; refuses a count
// that runs past the end and bytes that are not valid UTF-8.
std::optional<std::string> get_short_string(std::span<const std::uint8_t>& cursor);

// The strict check and the lossy repair the encoder and the link use.
using core::is_valid_utf8;
using core::to_valid_utf8;

}  // namespace vendaro::input
