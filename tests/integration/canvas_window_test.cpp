// The device canvas in the real program's window (WebKitGTK under Xvfb), driven by the X pointer
// and keyboard through xdotool.
#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/shell_fixture.h"
#include "helpers/x11_probe.h"

// Last: its macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace vendaro::testing {
namespace {

using namespace std::chrono_literals;

// One receiver placed at half units, so a whole-pixel move at zoom 1 ends on halves.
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
  "canvas_layout": {
    "rx-a": {
      "x": 0.5,
      "y": -0.5
    },
    "device:gone": {
      "x": 600.0,
      "y": 40.0
    },
    "tx-removed": {
      "x": 5.0,
      "y": 5.0
    }
  }
})";

class CanvasWindow : public PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    if (!IsSkipped()) store(STORED);
  }
  // Every node lies inside the canvas, and the view is no longer the library's default.
  std::string fitted() const {
    return eval(
        "const area = document.querySelector('.react-flow').getBoundingClientRect();"
        "const nodes = [...document.querySelectorAll('.canvas-node')];"
        "const inside = nodes.every(n => { const r = n.getBoundingClientRect();"
        "  return r.width > 0 && r.left >= area.left && r.right <= area.right &&"
        "         r.top >= area.top && r.bottom <= area.bottom; });"
        "const moved = document.querySelector('.react-flow__viewport').style.transform !== "
        "  'translate(0px, 0px) scale(1)';"
        "return nodes.length > 0 && inside && moved");
  }
};

TEST_F(CanvasWindow, StartedMinimizedAndThenShownTheCanvasIsFitted) {
  auto program = start_program({"--minimized"});
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  EXPECT_EQ(hook("visible"), "false");
  // A second start shows the running window.
  auto second = start_program();
  EXPECT_TRUE(eventually([&] {
    auto window = find_window(xvfb_->display(), "Vendaro");
    return window && window->viewable;
  })) << program.output();
  EXPECT_TRUE(eventually([&] { return fitted() == "true"; })) << program.output();
}

TEST_F(CanvasWindow, TheXPointerDragsANodeToWholeUnitsAndKeysDeleteNothing) {
  auto program = start_program();
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  ASSERT_TRUE(eventually([&] {
    return eval("return document.querySelector('.canvas-node.kind-receiver') !== null") == "true";
  })) << program.output();
  ASSERT_TRUE(eventually([&] { return fitted() == "true"; })) << program.output();
  ASSERT_EQ(eval("return document.querySelector('.react-flow__viewport').style.transform"
                 ".match(/scale\\(([^)]+)\\)/)[1]"),
            "\"1\"");
  auto window = find_window(xvfb_->display(), "Vendaro");
  ASSERT_TRUE(window);
  std::string at = eval(
      "const r = document.querySelector('.canvas-node.kind-receiver .canvas-node-label')"
      ".getBoundingClientRect();"
      "return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)].join(' ')");
  ASSERT_GE(at.size(), 3u);
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(at.c_str() + 1, "%d %d", &x, &y), 2) << at;
  x += window->x;
  y += window->y;
  // The move that crosses the drag threshold only starts the drag; the pauses keep the engine
  // from merging it with the moves after it.
  auto move_to = [&](int to_x, int to_y) {
    ASSERT_EQ(xdotool("mousemove " + std::to_string(to_x) + " " + std::to_string(to_y)), 0);
    std::this_thread::sleep_for(100ms);
  };
  move_to(x, y);
  ASSERT_EQ(xdotool("mousedown 1"), 0);
  std::this_thread::sleep_for(100ms);
  move_to(x + 3, y);
  for (int step = 1; step <= 5; ++step) move_to(x + 3 + 2 * step, y - std::min(step, 3));
  ASSERT_EQ(xdotool("mouseup 1"), 0);
  EXPECT_TRUE(eventually([&] {
    auto saved = read_text(settings());
    return saved.find("\"x\": 11.0") != std::string::npos &&
           saved.find("\"y\": -3.0") != std::string::npos;
  })) << read_text(settings());
  auto saved = read_text(settings());
  EXPECT_NE(saved.find("\"device:gone\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"tx-removed\""), std::string::npos) << saved;
  EXPECT_EQ(eval("return document.querySelectorAll('.modal-dialog').length"), "0");

  // The node is selected now; the window gets the keyboard.
  ASSERT_EQ(xdotool("search --onlyvisible --name '^Vendaro$' windowfocus"), 0);
  ASSERT_EQ(xdotool("key BackSpace Delete Right Down"), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(eval("return document.querySelectorAll('.canvas-node').length"), "2");
  EXPECT_EQ(read_text(settings()), saved);
}

// GTK shows a tooltip just below the resting pointer; a press right after a move onto it still
// reaches the page.
TEST_F(CanvasWindow, APressJustAfterMovingOntoATooltipReachesThePage) {
  auto program = start_program();
  ASSERT_TRUE(wait_page_loaded(program)) << program.output();
  ASSERT_TRUE(eventually([&] { return fitted() == "true"; })) << program.output();
  auto window = find_window(xvfb_->display(), "Vendaro");
  ASSERT_TRUE(window);
  ASSERT_EQ(eval("window.__downs = 0;"
                 "document.addEventListener('pointerdown', () => window.__downs++, true);"
                 "return true"),
            "true");
  std::string at = eval(
      "const r = document.querySelector('.canvas-node.kind-receiver .canvas-node-label')"
      ".getBoundingClientRect();"
      "return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)].join(' ')");
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(at.c_str() + 1, "%d %d", &x, &y), 2) << at;
  x += window->x;
  y += window->y;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y)), 0);
    // Long enough for the node's "Open settings" tooltip to show.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(xdotool("mousemove_relative -- 0 20 click 1"), 0);
    EXPECT_TRUE(eventually([&] { return eval("return window.__downs") == std::to_string(round); }))
        << eval("return window.__downs");
    eval("document.querySelector('.modal-close')?.click(); window.__downs = " +
         std::to_string(round) + "; return true");
    ASSERT_EQ(xdotool("mousemove " + std::to_string(window->x + 5) + " " +
                      std::to_string(window->y + 300)),
              0);
    std::this_thread::sleep_for(300ms);
  }
}

// The shell host on the page's fake back end, so the window shows fixed data.
TEST_F(CanvasWindow, ScreenshotsWithFixedFakeData) {
  const std::vector<std::pair<std::string, std::string>> scenes = {
      {"empty", "Scanning for devices..."},
      {"streams", "2 devices online"},
      {"many", "64 devices online"},
  };
  for (const auto& [scene, footer] : scenes) {
    SCOPED_TRACE(scene);
    auto host = start_host_on_scene(scene);
    ASSERT_TRUE(wait_page_loaded(host)) << host.output();
    ASSERT_TRUE(eventually([&] {
      return eval("return document.querySelector('.canvas-network')?.textContent") ==
             "\"" + footer + "\"";
    })) << host.output();
    if (scene == "streams") {
      ASSERT_TRUE(eventually([&] {
        return eval("return document.querySelector('.stream-edge.kind-receive') !== null") ==
               "true";
      }));
    }
    for (auto [width, height] : {std::pair{960, 640}, std::pair{420, 420}}) {
      if (width != 960) resize(width, height);
      // The first fit came with the first node; fit what the polls brought since.
      ASSERT_EQ(
          eval("document.querySelector('.react-flow__controls-fitview').click(); return true"),
          "true");
      EXPECT_EQ(eval("return document.querySelectorAll('.toast').length"), "0");
      keep_screenshot("window-canvas-" + scene + "-" + std::to_string(width) + "x" +
                          std::to_string(height) + ".png",
                      width, height);
    }
    host.stop();
  }
}

// A plain window of another client lying over a part of the screen while it lives.
class Cover {
 public:
  Cover(const std::string& display, const WindowInfo& over)
      : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display_, DefaultScreen(display_));
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), over.x, over.y,
                            static_cast<unsigned>(over.width), static_cast<unsigned>(over.height),
                            0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~Cover() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

 private:
  Display* display_;
  Window window_ = 0;
};

// A window nobody can see runs no animation: closed to the tray, minimised (a window manager
// unmaps it), or covered whole by another window. The page then gets no animation frames at all.
TEST_F(CanvasWindow, AWindowNobodySeesRunsNoAnimation) {
  auto host = start_host_on_scene("one-stream");
  ASSERT_TRUE(wait_page_loaded(host)) << host.output();
  ASSERT_TRUE(eventually([&] {
    return eval("return document.querySelectorAll('.stream-edge-dot').length") == "3";
  })) << host.output();
  // The page's visibility, the animation frames it got over half a second and whether the
  // moving dots, which the page steps on its own clock, moved meanwhile.
  auto frames = [&] {
    return eval(
        "let frames = 0, on = true;"
        "const count = () => { frames += 1; if (on) requestAnimationFrame(count); };"
        "const dots = () => [...document.querySelectorAll('.stream-edge-dot')]"
        "  .map((d) => d.style.transform).join();"
        "const before = dots();"
        "requestAnimationFrame(count);"
        "await new Promise((ok) => setTimeout(ok, 500));"
        "on = false;"
        "return document.visibilityState + ' ' + (frames > 0 ? 'frames' : 'none') + ' ' +"
        "  (dots() !== before ? 'moving' : 'still')");
  };
  const std::string running = "\"visible frames moving\"", still = "\"hidden none still\"";
  ASSERT_EQ(frames(), running);
  auto window = find_window(xvfb_->display(), "Vendaro");
  ASSERT_TRUE(window);

  struct Case {
    const char* what;
    std::function<void()> hide, show;
  };
  std::optional<Cover> cover;
  const auto id_file = dir_.path() / "window.id";
  const std::vector<Case> cases = {
      {"closed to the tray", [&] { EXPECT_EQ(hook("close"), "ok"); },
       [&] { EXPECT_EQ(hook("menu show"), "ok"); }},
      {"minimised",
       [&] {
         ASSERT_EQ(
             xdotool("search --onlyvisible --name '^Vendaro$' | head -1 > " + id_file.string()), 0);
         EXPECT_EQ(xdotool("windowunmap " + read_text(id_file)), 0);
       },
       [&] { EXPECT_EQ(xdotool("windowmap " + read_text(id_file)), 0); }},
      {"covered", [&] { ASSERT_TRUE(cover.emplace(xvfb_->display(), *window)); },
       [&] { cover.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.hide();
    EXPECT_TRUE(eventually([&] { return frames() == still; })) << frames();
    c.show();
    EXPECT_TRUE(eventually([&] { return frames() == running; })) << frames();
  }
  // Covered in part, the window is seen and animates.
  WindowInfo part = *window;
  part.width /= 2;
  Cover half(xvfb_->display(), part);
  ASSERT_TRUE(half);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(frames(), running);
}

}  // namespace
}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
