#include "core/utf8.h"

namespace vendaro::core {

tl::expected<Utf8Scalar, Utf8Invalid> decode_utf8(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return Utf8Scalar{lead, 1};
  std::size_t len = 0;
  // The second byte's range is narrower after some leads: that is what keeps out overlong
  // forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return tl::unexpected(Utf8Invalid{1});
  }
  char32_t cp = lead & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if (at + k >= bytes.size()) return tl::unexpected(Utf8Invalid{k});
    const unsigned char next = byte(at + k);
    if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) {
      return tl::unexpected(Utf8Invalid{k});
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  return Utf8Scalar{cp, len};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    auto scalar = decode_utf8(bytes, i);
    if (!scalar) return false;
    i += scalar->length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto scalar = decode_utf8(bytes, i);
    if (scalar) {
      out.append(bytes.substr(i, scalar->length));
      i += scalar->length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += scalar.error().length;
    }
  }
  return out;
}

}  // namespace vendaro::core
