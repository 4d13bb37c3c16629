#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vendaro::input::clipboard {

enum class ImageFormat { none, png, jpeg, gif, webp, bmp };

// The format by the first bytes of a file.
ImageFormat guess_image_format(std::span<const std::uint8_t> bytes);

// Whether PNG bytes are fit to be served as they are: the signature and an IHDR chunk whose
// sides are 1 to MAX_IMAGE_SIDE pixels and whose RGBA pixels take at most MAX_IMAGE_ALLOC bytes.
// Fails with "Can't decode the image: {}"; the pixels themselves are not decoded.
tl::expected<void, std::string> check_png(std::span<const std::uint8_t> bytes);

// RGBA, 8 bits a channel, as a PNG file; fails with "Can't encode the image: {}".
tl::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::span<const std::uint8_t> rgba);

// Any image the desktop's decoders read (JPEG, GIF, WebP, BMP, ...) re-encoded as PNG, within
// MAX_IMAGE_SIDE and MAX_IMAGE_ALLOC; fails with "Can't decode the image: {}" or the encoder's
// text.
tl::expected<std::vector<std::uint8_t>, std::string> convert_to_png(
    std::span<const std::uint8_t> bytes);

// A copied file as PNG bytes: PNG files as they are, other images re-encoded. Only regular files
// of at most MAX_COPIED_IMAGE_FILE bytes are read (never blocks on a FIFO or a device); errors:
// "Not a regular file", "{} MiB is too large", "Not an image", the system's text.
tl::expected<std::vector<std::uint8_t>, std::string> load_copied_image(
    const std::filesystem::path& path);

}  // namespace vendaro::input::clipboard
