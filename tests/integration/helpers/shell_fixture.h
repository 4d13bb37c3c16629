#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "helpers/desktop_session.h"
#include "support/temp_dir.h"

namespace vendaro::testing {

// One desktop (display, optional session bus, private XDG folders) and the shell host started
// in it, driven through the shell's test hook.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the shell host (or another start of it) with these arguments.
  Child start_host(const std::vector<std::string>& args = {},
                   const std::map<std::string, std::string>& extra_env = {});
  // Starts the real program in the same desktop: $VENDARO_PROGRAM, else the vendaro binary of
  // this build.
  static std::filesystem::path program_path();
  Child start_program(const std::vector<std::string>& args = {});
  std::map<std::string, std::string> host_env() const;
  // One command through the test hook.
  std::string hook(const std::string& line, int timeout_ms = 10000) const;
  // Evaluates an async function body in the page; answers its JSON result or "err ...".
  std::string eval(const std::string& body) const;
  bool wait_page_loaded(Child& host);
  std::vector<std::string> host_log() const { return read_lines(dir_.path() / "host.log"); }
  int count_in_log(const std::string& line) const;
  void start_bus();

  TempDir dir_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<SessionBus> bus_;
  std::filesystem::path hook_path_;
  std::filesystem::path config_home_;
  int starts_ = 0;
};

// The page in a real window: the real program (or the shell host with the page's fake back end
// holding a fixed scene), its settings file, the X pointer and keys through xdotool, and
// screenshots kept where the window tests keep theirs.
class PageWindowTest : public ShellTest {
 protected:
  void SetUp() override;
  std::filesystem::path settings() const;
  void store(const std::string& text) const;
  int xdotool(const std::string& args) const;
  // Starts the shell host on the page's fake back end holding the named scene of
  // tests/e2e/canvas_scenes.mjs (skips without node and the page's packages).
  Child start_host_on_scene(const std::string& scene);
  // Resizes the window and waits until the page has the new width.
  void resize(int width, int height);
  // A point of the page (CSS pixels at zoom 1) on the screen; from a "[x,y]" eval answer.
  std::pair<int, int> on_screen(const std::string& xy) const;
  void keep_screenshot(const std::string& name, int width, int height);

  std::optional<Child> relay_;
};

}  // namespace vendaro::testing
