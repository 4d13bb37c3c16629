#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendaro::input::clipboard {

inline constexpr std::size_t CLIPBOARD_CHUNK_SIZE = 32768;
inline constexpr std::size_t CLIPBOARD_TEXT_LIMIT = 1'048'576;
inline constexpr std::size_t CLIPBOARD_IMAGE_LIMIT = 16'777'216;
inline constexpr std::size_t CLIPBOARD_MAX_PENDING = 4;
inline constexpr std::size_t MAX_IMAGE_SIDE = 16384;
inline constexpr std::size_t MAX_IMAGE_ALLOC = 268'435'456;
inline constexpr std::size_t MAX_COPIED_IMAGE_FILE = 67'108'864;

// What travels between peers: UTF-8 text (wire kind 0), the bytes of a PNG file (kind 1), or
// nothing shareable.
struct ClipboardContent {
  enum class Kind : std::uint8_t { text = 0, image = 1, empty = 2 };

  Kind kind = Kind::empty;
  std::vector<std::uint8_t> bytes;

  static ClipboardContent text(std::string_view utf8) {
    return {Kind::text, std::vector<std::uint8_t>(utf8.begin(), utf8.end())};
  }
  static ClipboardContent image(std::vector<std::uint8_t> png) {
    return {Kind::image, std::move(png)};
  }
  static ClipboardContent empty() { return {}; }

  // Empty, or text or an image of length zero.
  bool is_empty() const { return kind == Kind::empty || bytes.empty(); }
  std::string_view as_text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  // The limit of this content's kind in bytes.
  std::size_t limit() const {
    return kind == Kind::image ? CLIPBOARD_IMAGE_LIMIT : CLIPBOARD_TEXT_LIMIT;
  }
  // Names the content in log lines: "12 bytes of text", "a 40 KiB image", "an empty clipboard".
  std::string describe() const;
  // SipHash-1-3 (keys zero) over the kind byte, the length (u64 LE) and the bytes; none when
  // the content is empty.
  std::optional<std::uint64_t> hash() const;

  bool operator==(const ClipboardContent&) const = default;
};

// What a read of the desktop clipboard found.
struct ClipboardRead {
  enum class Kind { text, image, empty, excluded, unchanged_image };

  Kind kind = Kind::empty;
  std::vector<std::uint8_t> bytes;  // text or PNG bytes

  bool operator==(const ClipboardRead&) const = default;
};

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);
// The same rounds code as SipHash-2-4 with keys, which has published vectors to check it by.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

}  // namespace vendaro::input::clipboard
