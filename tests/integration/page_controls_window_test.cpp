// Controls of the page in the real program's window (WebKitGTK under Xvfb) driven by the X
// pointer: a volume dragged slowly, and the drop-down lists that GTK draws for the page's
// selects.
#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "helpers/shell_fixture.h"
#include "helpers/x11_probe.h"

namespace vendaro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* STORED = R"({
  "senders": [],
  "receivers": [
    {
      "id": "rx-a",
      "label": "Speakers",
      "output_device_id": null,
      "auto_start": false,
      "volume": 1.0
    }
  ],
  "canvas_layout": {}
})";

class PageControlsWindow : public PageWindowTest {
 protected:
  // The centre of the first element matching `selector` on the screen, once it is drawn.
  std::pair<int, int> centre_of(const std::string& selector, double across = 0.5) {
    std::pair<int, int> at{0, 0};
    std::string xy;
    EXPECT_TRUE(eventually([&] {
      xy = eval("const el = document.querySelector('" + selector +
                "'); if (!el) return null; const r = el.getBoundingClientRect();"
                "return r.width > 0 ? [Math.round(r.left + r.width * " +
                std::to_string(across) + "), Math.round(r.top + r.height / 2)] : null");
      return xy.rfind('[', 0) == 0;
    })) << selector
        << ": " << xy;
    if (xy.rfind('[', 0) == 0) at = on_screen(xy);
    return at;
  }
  void move_to(std::pair<int, int> at) {
    ASSERT_EQ(xdotool("mousemove " + std::to_string(at.first) + " " + std::to_string(at.second)),
              0);
  }
  // The volume of the receiver in the settings file, or -1.
  double saved_volume() const {
    auto text = read_text(settings());
    auto at = text.find("\"volume\": ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + 10));
  }
};

// Each step previews the volume and the one-second polls bring it back before the release.
TEST_F(PageControlsWindow, AVolumeDraggedSlowlyAndLetGoIsSaved) {
  store(STORED);
  auto program = start_program();
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  const std::string slider = ".canvas-node.kind-receiver input[type=range]";
  // The thumb at 100 of 0 to 150, and a point near 58.
  auto from = centre_of(slider, 100.0 / 150);
  auto to = centre_of(slider, 58.0 / 150);
  ASSERT_GT(from.first, to.first);
  move_to(from);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(xdotool("mousedown 1"), 0);
  for (int step = 1; step <= 20; ++step) {
    move_to({from.first + (to.first - from.first) * step / 20, from.second});
    std::this_thread::sleep_for(110ms);
  }
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(xdotool("mouseup 1"), 0);
  std::string shown = eval("return Number(document.querySelector('" + slider + "').value)");
  ASSERT_NE(shown, "100");
  double expected = std::stod(shown) / 100;
  EXPECT_TRUE(eventually([&] { return std::abs(saved_volume() - expected) < 1e-9; }))
      << read_text(settings()) << "\nshown " << shown;
}

// Mean brightness (0 to 255) of the pixels that differ between two screenshots, and how many.
std::pair<double, int> changed_brightness(const Image& before, const Image& after) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < after.height && y < before.height; ++y) {
    for (int x = 0; x < after.width && x < before.width; ++x) {
      auto a = after.pixel(x, y);
      if (near_colour(a, before.pixel(x, y), 4)) continue;
      sum += 0.299 * ((a >> 16) & 255) + 0.587 * ((a >> 8) & 255) + 0.114 * (a & 255);
      ++count;
    }
  }
  return {count ? sum / count : 0, count};
}

// GTK draws the list of an open select in this process; on the dark page it is drawn dark.
TEST_F(PageControlsWindow, AnOpenDropDownListIsDrawnDark) {
  auto host = start_host_on_scene("streams");
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  // The scene's receiver runs; stopped, its output list can be chosen from.
  ASSERT_EQ(eval("await window.__VENDARO_BRIDGE__.invoke('stop_receiver', {id: 'rx-a'});"
                 "return true"),
            "true");
  ASSERT_TRUE(eventually([&] {
    return eval(
               "const b = document.querySelector('[aria-label=\"Configure Speakers\"]');"
               "b?.click(); return !!document.getElementById('rx-a-output') &&"
               "!document.getElementById('rx-a-output').disabled") == "true";
  })) << host.output();
  auto select = centre_of("#rx-a-output");
  move_to({select.first, select.second});
  std::this_thread::sleep_for(1500ms);
  auto dir = dir_.path();
  auto before = screenshot(xvfb_->display(), dir / "closed.png");
  ASSERT_TRUE(before);
  ASSERT_EQ(xdotool("click 1"), 0);
  std::this_thread::sleep_for(1500ms);
  auto after = screenshot(xvfb_->display(), dir / "open.png");
  ASSERT_TRUE(after);
  auto kept = std::filesystem::path(VENDARO_SOURCE_DIR) / "build" / "test-artefacts" / "page";
  if (const char* chosen = std::getenv("VENDARO_SCREENSHOT_DIR")) kept = chosen;
  std::filesystem::create_directories(kept);
  std::filesystem::copy_file(dir / "open.png", kept / "window-select-open.png",
                             std::filesystem::copy_options::overwrite_existing);
  auto [brightness, pixels] = changed_brightness(*before, *after);
  // The list of two devices covers thousands of pixels.
  EXPECT_GT(pixels, 3000);
  EXPECT_LT(brightness, 110) << pixels << " pixels changed";
  ASSERT_EQ(xdotool("key Escape"), 0);
}

}  // namespace
}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
