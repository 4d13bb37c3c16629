#include "input/clipboard/image.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.h"
#include "input/clipboard/content.h"

namespace vendaro::input::clipboard {
namespace {

tl::unexpected<std::string> decode_error(const std::string& why) {
  return tl::unexpected("Can't decode the image: " + why);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};

bool side_ok(std::uint64_t side) {
  return side >= 1 && side <= MAX_IMAGE_SIDE;
}

struct SizeCheck {
  bool too_large = false;
};

// Runs before the loader allocates its pixels: an image over the limits is shrunk to one pixel so
// the refusal costs nothing.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  std::uint64_t w = width > 0 ? static_cast<std::uint64_t>(width) : 0;
  std::uint64_t h = height > 0 ? static_cast<std::uint64_t>(height) : 0;
  if (!side_ok(w) || !side_ok(h) || w * h * 4 > MAX_IMAGE_ALLOC) {
    check->too_large = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

std::string take_gerror(GError* e, const char* fallback) {
  std::string text = e != nullptr && e->message != nullptr ? e->message : fallback;
  if (e != nullptr) g_error_free(e);
  return text;
}

}  // namespace

ImageFormat guess_image_format(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, PNG_SIGNATURE)) return ImageFormat::png;
  if (starts_with(bytes, "\xff\xd8\xff")) return ImageFormat::jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::gif;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::webp;
  if (starts_with(bytes, "BM")) return ImageFormat::bmp;
  return ImageFormat::none;
}

tl::expected<void, std::string> check_png(std::span<const std::uint8_t> bytes) {
  if (!starts_with(bytes, PNG_SIGNATURE)) return decode_error("Not a PNG file");
  if (bytes.size() < 8 + 8 + 13 || be32(bytes.data() + 8) != 13 || !starts_with(bytes, "IHDR", 12))
    return decode_error("No image header");
  std::uint32_t width = be32(bytes.data() + 16);
  std::uint32_t height = be32(bytes.data() + 20);
  if (width == 0 || height == 0) return decode_error("The image has no pixels");
  if (!side_ok(width) || !side_ok(height))
    return decode_error("The image is " + std::to_string(width) + "x" + std::to_string(height) +
                        " pixels, more than " + std::to_string(MAX_IMAGE_SIDE) + " on a side");
  // Whoever pastes it decodes it: its pixels must fit what a decoder here may allocate.
  if (std::uint64_t{width} * height * 4 > MAX_IMAGE_ALLOC)
    return decode_error("The image is " + std::to_string(width) + "x" + std::to_string(height) +
                        " pixels, more than " + std::to_string(MAX_IMAGE_ALLOC / 1'048'576) +
                        " MiB decoded");
  return {};
}

tl::expected<std::vector<std::uint8_t>, std::string> encode_png(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return tl::unexpected(std::string("Can't encode the image: wrong pixel count"));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    return tl::unexpected("Can't encode the image: " + std::string(image.message));
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    return tl::unexpected("Can't encode the image: " + std::string(image.message));
  out.resize(size);
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> convert_to_png(
    std::span<const std::uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  SizeCheck check;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  bool closed = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr);
  if (!ok || !closed) {
    g_object_unref(loader);
    return decode_error(take_gerror(error, "Unreadable image data"));
  }
  if (check.too_large) {
    g_object_unref(loader);
    return decode_error("The image is larger than the limits");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB) {
    g_object_unref(loader);
    return decode_error("Unsupported pixel format");
  }
  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const std::uint8_t* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * stride;
    std::uint8_t* out = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      out[x * 4 + 0] = row[x * channels + 0];
      out[x * 4 + 1] = row[x * channels + 1];
      out[x * 4 + 2] = row[x * channels + 2];
      out[x * 4 + 3] = channels == 4 ? row[x * channels + 3] : 0xff;
    }
  }
  g_object_unref(loader);
  return encode_png(width, height, rgba);
}

tl::expected<std::vector<std::uint8_t>, std::string> load_copied_image(
    const std::filesystem::path& path) {
  // Non-blocking and checked on the descriptor itself: a FIFO or a device swapped in after a
  // path check can neither block nor feed us forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return tl::unexpected(core::os_error_text(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(core::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("Not a regular file"));
  auto too_large = [](std::uint64_t size) {
    return tl::unexpected(std::to_string(size / 1'048'576) + " MiB is too large");
  };
  if (static_cast<std::uint64_t>(st.st_size) > MAX_COPIED_IMAGE_FILE) return too_large(st.st_size);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(core::os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A file that grows while we read is cut at the limit and refused as a whole.
    if (got == bytes.size() && got <= MAX_COPIED_IMAGE_FILE)
      bytes.resize(std::min<std::size_t>(MAX_COPIED_IMAGE_FILE + 1, got + 65536));
  }
  if (got > MAX_COPIED_IMAGE_FILE) return too_large(got);
  bytes.resize(got);

  switch (guess_image_format(bytes)) {
    case ImageFormat::none:
      return tl::unexpected(std::string("Not an image"));
    case ImageFormat::png:
      return bytes;
    default:
      return convert_to_png(bytes);
  }
}

}  // namespace vendaro::input::clipboard
