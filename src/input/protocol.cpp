#include "input/protocol.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace vendaro::input {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_f32(std::vector<std::uint8_t>& out, float v) {
  put_u32(out, std::bit_cast<std::uint32_t>(v));
}

// A bounds-checked little-endian reader over the received bytes.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  bool u8(std::uint8_t& v) {
    if (rest_.empty()) return false;
    v = rest_[0];
    rest_ = rest_.subspan(1);
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (rest_.size() < 2) return false;
    v = static_cast<std::uint16_t>(rest_[0] | (rest_[1] << 8));
    rest_ = rest_.subspan(2);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (rest_.size() < 4) return false;
    v = static_cast<std::uint32_t>(rest_[0]) | (static_cast<std::uint32_t>(rest_[1]) << 8) |
        (static_cast<std::uint32_t>(rest_[2]) << 16) | (static_cast<std::uint32_t>(rest_[3]) << 24);
    rest_ = rest_.subspan(4);
    return true;
  }
  bool finite_f32(float& v) {
    std::uint32_t bits;
    if (!u32(bits)) return false;
    v = std::bit_cast<float>(bits);
    return std::isfinite(v);
  }
  bool flag(bool& v) {
    std::uint8_t b;
    if (!u8(b)) return false;
    v = b != 0;
    return true;
  }
  bool short_string(std::string& v) {
    auto s = get_short_string(rest_);
    if (!s) return false;
    v = std::move(*s);
    return true;
  }
  bool bytes(std::vector<std::uint8_t>& v) {
    std::uint16_t n;
    if (!u16(n) || rest_.size() < n) return false;
    v.assign(rest_.begin(), rest_.begin() + n);
    rest_ = rest_.subspan(n);
    return true;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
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
  put_u16(out, static_cast<std::uint16_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<std::string> get_short_string(std::span<const std::uint8_t>& cursor) {
  if (cursor.size() < 2) return std::nullopt;
  std::size_t n = static_cast<std::size_t>(cursor[0] | (cursor[1] << 8));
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
  std::visit(Overloaded{
                 [&](const Hello& m) {
                   out.push_back(m.version);
                   put_short_string(out, m.name, MAX_HELLO_NAME_BYTES);
                 },
                 [&](const PointerMotion& m) {
                   put_f32(out, m.dx);
                   put_f32(out, m.dy);
                 },
                 [&](const Scroll& m) {
                   put_f32(out, m.dx);
                   put_f32(out, m.dy);
                 },
                 [&](const MouseButton& m) {
                   put_u16(out, m.code);
                   out.push_back(m.pressed ? 1 : 0);
                 },
                 [&](const Key& m) {
                   put_u16(out, m.code);
                   out.push_back(m.pressed ? 1 : 0);
                 },
                 [&](const Text& m) { put_short_string(out, m.text, MAX_TEXT_BYTES); },
                 [&](const PairingPending& m) { put_u32(out, m.code); },
                 [&](const ClipboardChunk& m) {
                   put_u32(out, m.id);
                   out.push_back(m.kind);
                   put_u32(out, m.total);
                   std::size_t n = std::min(m.data.size(), MAX_CLIPBOARD_CHUNK_BYTES);
                   put_u16(out, static_cast<std::uint16_t>(n));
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
