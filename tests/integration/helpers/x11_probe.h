#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Looks at an X display from outside, as a user would: top-level windows and their sizes, and
// screenshots.
namespace vendaro::testing {

struct WindowInfo {
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  int min_width = 0, min_height = 0;
};

// The top-level window with this title on the display, if any.
std::optional<WindowInfo> find_window(const std::string& display, const std::string& title);

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint32_t pixel(int x, int y) const;  // 0xRRGGBB
};

// A screenshot of the whole screen through imagemagick's `import -window root`.
std::optional<Image> screenshot(const std::string& display, const std::filesystem::path& png);

// Whether two 0xRRGGBB colours differ by at most `tolerance` per channel.
bool near_colour(std::uint32_t a, std::uint32_t b, int tolerance = 12);

}  // namespace vendaro::testing
