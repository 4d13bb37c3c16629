#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "input/capture/capture.h"

// The private pipe between the main process and its hook-worker child: 13-byte records from the
// worker on its standard output, 5-byte frames back on its standard input. Little-endian. No I/O.
namespace vendaro::input::capture {

inline constexpr std::size_t HOOK_RECORD_SIZE = 13;
inline constexpr std::size_t HOOK_VERDICT_SIZE = 5;

enum class RecordTag : std::uint8_t {
  Started = 0,      // the worker watches input
  StartFailed = 1,  // a: StartFailure
  Motion = 2,       // a, b: dx, dy as f32
  Button = 3,       // a: evdev code, b: pressed 1/0
  Scroll = 4,       // a, b: dx, dy as f32
  Key = 5,          // a: evdev code, b: pressed 1/0
  GrabResult = 6,   // a: 1 keyboard and mouse grabbed, 0 not; b: the X status of a failure
};
// Set in the tag byte of an event that came from an XTest device.
inline constexpr std::uint8_t RECORD_FLAG_XTEST = 0x80;

enum class StartFailure : std::uint32_t { NoDisplay = 1, NoXInput = 2, Wayland = 3 };

using RecordBytes = std::array<std::uint8_t, HOOK_RECORD_SIZE>;
using VerdictBytes = std::array<std::uint8_t, HOOK_VERDICT_SIZE>;

struct HookRecord {
  RecordTag tag = RecordTag::Started;
  bool xtest = false;
  std::uint32_t seq = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  bool operator==(const HookRecord&) const = default;
};

RecordBytes encode_record(const HookRecord& r);
// Refuses an unknown tag.
std::optional<HookRecord> decode_record(std::span<const std::uint8_t, HOOK_RECORD_SIZE> bytes);

// The record of an event, and the event of a record (nothing for tags that are not events).
HookRecord event_record(const CaptureEvent& event, std::uint32_t seq, bool xtest);
std::optional<CaptureEvent> record_event(const HookRecord& r);

// Event sequence numbers run 1 to EVENT_SEQ_MAX and wrap back to 1: 0 and the values with the
// top bit set mark the frames the main process sends of its own accord.
inline constexpr std::uint32_t EVENT_SEQ_MAX = 0x7FFF'FFFF;
std::uint32_t next_event_seq(std::uint32_t seq);

// Frames from the main process: the verdict of one event, or a command.
struct Verdict {
  std::uint32_t seq = 0;
  bool swallow = false;
  bool operator==(const Verdict&) const = default;
};
enum class ControlOp : std::uint8_t { Release = 0, Grab = 1, ClearHotkeys = 2 };
struct Control {
  ControlOp op = ControlOp::Release;
  bool operator==(const Control&) const = default;
};
// One key of a hotkey chord; `last` marks the completing key, which ends the chord.
struct HotkeyKey {
  std::uint16_t code = 0;
  bool last = false;
  bool operator==(const HotkeyKey&) const = default;
};
using ParentFrame = std::variant<Verdict, Control, HotkeyKey>;

VerdictBytes encode_frame(const ParentFrame& frame);
// Refuses an unknown command byte.
std::optional<ParentFrame> decode_frame(std::span<const std::uint8_t, HOOK_VERDICT_SIZE> bytes);

}  // namespace vendaro::input::capture
