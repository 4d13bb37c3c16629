#include "input/wire/protocol.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "net/byte_order.h"

namespace vendaro::input {
namespace {

// The message fields over the little-endian reader.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  bool u8(std::uint8_t& v) { return in_.u8(v); }
  bool u16(std::uint16_t& v) { return in_.u16(v); }
  bool u32(std::uint32_t& v) { return in_.u32(v); }
  bool finite_f32(float& v) { return in_.f32(v) && std::isfinite(v); }
  bool flag(bool& v) {
    std::uint8_t b;
    if (!u8(b)) return false;
    v = b != 0;
    return true;
  }
  bool short_string(std::string& v) {
    auto rest = in_.rest();
    auto s = get_short_string(rest);
    if (!s) return false;
    in_.skip(in_.remaining() - rest.size());
    v = std::move(*s);
    return true;
  }
  bool bytes(std::vector<std::uint8_t>& v) {
    std::uint16_t n;
    std::span<const std::uint8_t> data;
    if (!u16(n) || !in_.take(n, data)) return false;
    v.assign(data.begin(), data.end());
    return true;
  }
  bool at_end() const { return in_.at_end(); }

 private:
  net::LeReader in_;
};

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

void put_short_string(std::vector<std::uint8_t>& out, std::string_view text, std::size_t limit) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  if (limit > 0xFFFF) limit = 0xFFFF;
  std::size_t n = text.size();
  if (n > limit) {
    n = limit;
    // Back off continuation bytes so a cut never splits a character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  net::LeWriter(out).u16(static_cast<std::uint16_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<std::string> get_short_string(std::span<const std::uint8_t>& cursor) {
  if (cursor.size() < 2) return std::nullopt;
  const std::size_t n = net::load_le16(cursor.data());
  if (cursor.size() - 2 < n) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(cursor.data() + 2), n);
  if (!is_valid_utf8(s)) return std::nullopt;
  cursor = cursor.subspan(2 + n);
  return s;
}

std::vector<std::uint8_t> InputMessage::encode() const {
  std::vector<std::uint8_t> out;
  encode_into(out);
  return out;
}

void InputMessage::encode_into(std::vector<std::uint8_t>& out) const {
  out.push_back(tag());
  net::LeWriter w(out);
  std::visit(Overloaded{
                 [&](const Hello& m) {
                   out.push_back(m.version);
                   put_short_string(out, m.name, MAX_HELLO_NAME_BYTES);
                 },
                 [&](const PointerMotion& m) {
                   w.f32(m.dx);
                   w.f32(m.dy);
                 },
                 [&](const Scroll& m) {
                   w.f32(m.dx);
                   w.f32(m.dy);
                 },
                 [&](const MouseButton& m) {
                   w.u16(m.code);
                   out.push_back(m.pressed ? 1 : 0);
                 },
                 [&](const Key& m) {
                   w.u16(m.code);
                   out.push_back(m.pressed ? 1 : 0);
                 },
                 [&](const Text& m) { put_short_string(out, m.text, MAX_TEXT_BYTES); },
                 [&](const PairingPending& m) { w.u32(m.code); },
                 [&](const ClipboardChunk& m) {
                   w.u32(m.id);
                   out.push_back(m.kind);
                   w.u32(m.total);
                   std::size_t n = std::min(m.data.size(), MAX_CLIPBOARD_CHUNK_BYTES);
                   w.u16(static_cast<std::uint16_t>(n));
                   out.insert(out.end(), m.data.begin(),
                              m.data.begin() + static_cast<std::ptrdiff_t>(n));
                 },
                 [](const auto&) {},
             },
             kind_);
}

std::optional<InputMessage> InputMessage::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  Cursor in(bytes.subspan(1));
  InputMessage msg;
  bool ok = false;
  switch (bytes[0]) {
    case 0: {
      Hello m;
      ok = in.u8(m.version) && in.short_string(m.name);
      msg = std::move(m);
      break;
    }
    case 1:
      msg = TakeControl{}, ok = true;
      break;
    case 2:
      msg = ReleaseControl{}, ok = true;
      break;
    case 3: {
      PointerMotion m;
      ok = in.finite_f32(m.dx) && in.finite_f32(m.dy);
      msg = m;
      break;
    }
    case 4: {
      MouseButton m;
      ok = in.u16(m.code) && in.flag(m.pressed);
      msg = m;
      break;
    }
    case 5: {
      Scroll m;
      ok = in.finite_f32(m.dx) && in.finite_f32(m.dy);
      msg = m;
      break;
    }
    case 6: {
      Key m;
      ok = in.u16(m.code) && in.flag(m.pressed);
      msg = m;
      break;
    }
    case 7: {
      Text m;
      ok = in.short_string(m.text);
      msg = std::move(m);
      break;
    }
    case 8:
      msg = Ping{}, ok = true;
      break;
    case 9:
      msg = Pong{}, ok = true;
      break;
    case 10: {
      PairingPending m;
      ok = in.u32(m.code);
      msg = m;
      break;
    }
    case 11:
      msg = PairingAccepted{}, ok = true;
      break;
    case 12:
      msg = PairingDeclined{}, ok = true;
      break;
    case 13:
      msg = ControlTakenBack{}, ok = true;
      break;
    case 14: {
      ClipboardChunk m;
      ok = in.u32(m.id) && in.u8(m.kind) && in.u32(m.total) && in.bytes(m.data);
      msg = std::move(m);
      break;
    }
    default:
      return std::nullopt;
  }
  if (!ok || !in.at_end()) return std::nullopt;
  return msg;
}

}  // namespace vendaro::input
