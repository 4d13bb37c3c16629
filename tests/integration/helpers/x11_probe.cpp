#include "helpers/x11_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdlib>

#include "helpers/desktop_session.h"

namespace vendaro::testing {

std::optional<WindowInfo> find_window(const std::string& display, const std::string& title) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return std::nullopt;
  std::optional<WindowInfo> found;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name) {
        // GTK keeps a small unmapped leader window with the same title; take the real one.
        if (title == name) {
          XWindowAttributes attrs;
          XGetWindowAttributes(dpy, children[i], &attrs);
          WindowInfo info;
          info.viewable = attrs.map_state == IsViewable;
          info.x = attrs.x;
          info.y = attrs.y;
          info.width = attrs.width;
          info.height = attrs.height;
          XSizeHints hints{};
          long supplied = 0;
          if (XGetWMNormalHints(dpy, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
            info.min_width = hints.min_width;
            info.min_height = hints.min_height;
          }
          if (info.viewable || (!found && info.width > 10)) found = info;
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

std::uint32_t Image::pixel(int x, int y) const {
  std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return (std::uint32_t(rgba[i]) << 16) | (std::uint32_t(rgba[i + 1]) << 8) | rgba[i + 2];
}

std::optional<Image> screenshot(const std::string& display, const std::filesystem::path& png) {
  auto out = png;
  out += ".log";
  auto child = spawn({"import", "-display", display, "-window", "root", png.string()}, {}, out);
  auto code = child.wait(std::chrono::seconds(20));
  if (!code || *code != 0) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Image result;
  result.width = static_cast<int>(image.width);
  result.height = static_cast<int>(image.height);
  result.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, result.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return result;
}

bool near_colour(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    int ca = (a >> shift) & 0xff, cb = (b >> shift) & 0xff;
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

}  // namespace vendaro::testing
