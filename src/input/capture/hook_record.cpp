#include "input/capture/hook_record.h"

#include <bit>
#include <type_traits>

namespace vendaro::input::capture {
namespace {

constexpr std::uint32_t HOTKEY_FRAME_BIT = 0x8000'0000;
constexpr std::uint8_t HOTKEY_KEY = 2;
constexpr std::uint8_t HOTKEY_LAST = 3;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

RecordBytes encode_record(const HookRecord& r) {
  RecordBytes out{};
  out[0] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.tag) |
                                     (r.xtest ? RECORD_FLAG_XTEST : 0));
  put_u32(&out[1], r.seq);
  put_u32(&out[5], r.a);
  put_u32(&out[9], r.b);
  return out;
}

std::optional<HookRecord> decode_record(std::span<const std::uint8_t, HOOK_RECORD_SIZE> bytes) {
  std::uint8_t tag = bytes[0] & ~RECORD_FLAG_XTEST;
  if (tag > static_cast<std::uint8_t>(RecordTag::GrabResult)) return std::nullopt;
  return HookRecord{static_cast<RecordTag>(tag), (bytes[0] & RECORD_FLAG_XTEST) != 0,
                    get_u32(&bytes[1]), get_u32(&bytes[5]), get_u32(&bytes[9])};
}

HookRecord event_record(const CaptureEvent& event, std::uint32_t seq, bool xtest) {
  return std::visit(
      [&](const auto& e) -> HookRecord {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PointerMotion>) {
          return {RecordTag::Motion, xtest, seq, std::bit_cast<std::uint32_t>(e.dx),
                  std::bit_cast<std::uint32_t>(e.dy)};
        } else if constexpr (std::is_same_v<T, Scroll>) {
          return {RecordTag::Scroll, xtest, seq, std::bit_cast<std::uint32_t>(e.dx),
                  std::bit_cast<std::uint32_t>(e.dy)};
        } else if constexpr (std::is_same_v<T, MouseButton>) {
          return {RecordTag::Button, xtest, seq, e.code, e.pressed ? 1u : 0u};
        } else {
          return {RecordTag::Key, xtest, seq, e.code, e.pressed ? 1u : 0u};
        }
      },
      event);
}

std::optional<CaptureEvent> record_event(const HookRecord& r) {
  switch (r.tag) {
    case RecordTag::Motion:
      return PointerMotion{std::bit_cast<float>(r.a), std::bit_cast<float>(r.b)};
    case RecordTag::Button:
      return MouseButton{static_cast<std::uint16_t>(r.a & 0xFFFF), r.b != 0};
    case RecordTag::Scroll:
      return Scroll{std::bit_cast<float>(r.a), std::bit_cast<float>(r.b)};
    case RecordTag::Key:
      return Key{static_cast<std::uint16_t>(r.a & 0xFFFF), r.b != 0};
    default:
      return std::nullopt;
  }
}

std::uint32_t next_event_seq(std::uint32_t seq) {
  return seq >= EVENT_SEQ_MAX ? 1 : seq + 1;
}

VerdictBytes encode_frame(const ParentFrame& frame) {
  VerdictBytes out{};
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Verdict>) {
          put_u32(&out[0], f.seq);
          out[4] = f.swallow ? 1 : 0;
        } else if constexpr (std::is_same_v<T, Control>) {
          put_u32(&out[0], 0);
          out[4] = static_cast<std::uint8_t>(f.op);
        } else {
          put_u32(&out[0], HOTKEY_FRAME_BIT | f.code);
          out[4] = f.last ? HOTKEY_LAST : HOTKEY_KEY;
        }
      },
      frame);
  return out;
}

std::optional<ParentFrame> decode_frame(std::span<const std::uint8_t, HOOK_VERDICT_SIZE> bytes) {
  std::uint32_t seq = get_u32(&bytes[0]);
  std::uint8_t op = bytes[4];
  if (seq == 0) {
    if (op > static_cast<std::uint8_t>(ControlOp::ClearHotkeys)) return std::nullopt;
    return Control{static_cast<ControlOp>(op)};
  }
  if (seq & HOTKEY_FRAME_BIT) {
    if (op != HOTKEY_KEY && op != HOTKEY_LAST) return std::nullopt;
    return HotkeyKey{static_cast<std::uint16_t>(seq & 0xFFFF), op == HOTKEY_LAST};
  }
  return Verdict{seq, op != 0};
}

}  // namespace vendaro::input::capture
