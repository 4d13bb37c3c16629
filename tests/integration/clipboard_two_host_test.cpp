// Clipboard sharing between two machines, each a test host on its own X display in its own
// network namespace: a controls b (its target link), b trusts a (its receiving side). Content is
// copied and pasted with xclip and the small Xlib owner, and followed in both hosts' logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "helpers/desktop_pair.h"
#include "helpers/x11_clipboard_owner.h"
#include "input/clipboard/content.h"
#include "input/clipboard/image.h"
#include "input/settings/config.h"
#include "input/wire/identity.h"
#include "support/temp_dir.h"

namespace vendaro::input::clipboard {
namespace {

namespace fs = std::filesystem;
namespace vt = vendaro::test;
using namespace std::chrono_literals;
using testing::random_png;
using testing::read_bytes;
using testing::write_bytes;
using testing::X11ClipboardOwner;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::size_t count(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
    ++n;
  return n;
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// A small PNG whose header gives these sides (its pixel data is that of one pixel).
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> one(4, 0x7f);
  auto png = *encode_png(1, 1, one);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  put(29, crc32(png.data() + 12, 17));  // over "IHDR" and its 13 bytes
  return png;
}

class ClipboardTwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = vt::DesktopPair::unavailable()) GTEST_SKIP() << *why;
    if (!testing::have_program("xclip")) GTEST_SKIP() << "needs xclip";
    auto made = vt::DesktopPair::create(dir_.path(), "vdcb");
    ASSERT_TRUE(made) << made.error();
    pair_ = std::move(*made);

    auto id_a = DeviceIdentity::load_or_create(a().config_dir() / IDENTITY_FILE_NAME);
    auto id_b = DeviceIdentity::load_or_create(b().config_dir() / IDENTITY_FILE_NAME);
    ASSERT_TRUE(id_a && id_b);
    settings_a_.host_enabled = true;
    settings_a_.targets = {{"b", "Desk", b().address(), id_b->fingerprint(), {}, true}};
    InputSettings settings_b;
    settings_b.receive_enabled = true;
    settings_b.trusted_hosts = {{id_a->fingerprint(), "Laptop"}};
    ASSERT_TRUE(InputSettings::save(a().config_dir(), settings_a_));
    ASSERT_TRUE(InputSettings::save(b().config_dir(), settings_b));
  }

  vt::DesktopHost& a() { return pair_->a(); }
  vt::DesktopHost& b() { return pair_->b(); }

  // Starts both hosts and waits for the link; `baseline` is content on a's clipboard whose
  // reading by a (the baseline) is awaited too.
  void link_up(const X11ClipboardOwner* baseline = nullptr) {
    const std::map<std::string, std::string> env = {
        {"VENDARO_LOG", "info,vendaro_lib::input::clipboard=debug"}};
    auto started = b().start(env);
    ASSERT_TRUE(started) << started.error();
    started = a().start(env);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(testing::eventually([&] { return logged(a(), "[INPUT] Linked to Desk (b)"); }, 30s))
        << a().log();
    if (baseline != nullptr) {
      // TARGETS, then the text.
      ASSERT_TRUE(testing::eventually([&] { return baseline->requests() >= 2; }, 20s));
    } else {
      std::this_thread::sleep_for(300ms);
    }
  }

  static bool logged(const vt::DesktopHost& h, const std::string& text, std::size_t times = 1) {
    return count(h.log(), text) >= times;
  }
  static bool wait_logged(const vt::DesktopHost& h, const std::string& text,
                          std::size_t times = 1) {
    return testing::eventually([&] { return logged(h, text, times); }, 30s);
  }
  // Lets both sharing workers poll a few times more, so what would be sent has been.
  static void quiet_for_a_moment() { std::this_thread::sleep_for(1500ms); }

  // xclip owns the clipboard of `display` with these bytes until stopped.
  testing::Child copy(const vt::DesktopHost& h, const std::vector<std::uint8_t>& data,
                      const std::string& target = "UTF8_STRING") {
    auto file = dir_.path() / ("in" + std::to_string(++files_));
    write_bytes(file, data);
    auto child = testing::spawn(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()},
        {{"DISPLAY", h.display()}}, dir_.path() / "xclip.log");
    EXPECT_TRUE(
        testing::eventually([&] { return !testing::clipboard_targets(h.display()).empty(); }));
    return child;
  }
  std::vector<std::uint8_t> paste(const vt::DesktopHost& h, const std::string& target) {
    auto out = dir_.path() / ("out" + std::to_string(++files_));
    auto child = testing::spawn(
        {"sh", "-c",
         "xclip -o -selection clipboard -t '" + target + "' > '" + out.string() + "' 2>/dev/null"},
        {{"DISPLAY", h.display()}}, dir_.path() / "xclip.log");
    child.wait(30s);
    return read_bytes(out);
  }
  bool pasted(const vt::DesktopHost& h, const std::string& target,
              const std::vector<std::uint8_t>& want) {
    return testing::eventually([&] { return paste(h, target) == want; }, 40s);
  }

  testing::TempDir dir_;
  std::unique_ptr<vt::DesktopPair> pair_;
  InputSettings settings_a_;
  int files_ = 0;
};

TEST_F(ClipboardTwoHosts, TextFollowsTheRulesOfSharing) {
  X11ClipboardOwner before(a().display(), {{"UTF8_STRING", bytes("there before")}});
  ASSERT_TRUE(before.owns());
  link_up(&before);

  // What is on the clipboard when the link comes up is the baseline: only later copies go.
  auto first = copy(a(), bytes("copied on a"));
  ASSERT_TRUE(wait_logged(b(), "[CLIPBOARD] Got 11 bytes of text from host:")) << b().log();
  EXPECT_TRUE(pasted(b(), "UTF8_STRING", bytes("copied on a")));
  EXPECT_EQ(count(a().log(), "[CLIPBOARD] Sent 12 bytes of text"), 0u);

  // The same text copied again is not sent again.
  auto again = copy(a(), bytes("copied on a"));
  quiet_for_a_moment();
  EXPECT_EQ(count(a().log(), "[CLIPBOARD] Sent 11 bytes of text to target:b"), 1u);

  // At the limit it goes; one byte more it does not.
  auto at_limit = copy(a(), std::vector<std::uint8_t>(CLIPBOARD_TEXT_LIMIT, 'x'));
  ASSERT_TRUE(wait_logged(b(), "[CLIPBOARD] Got 1048576 bytes of text from host:"));
  auto over = copy(a(), std::vector<std::uint8_t>(CLIPBOARD_TEXT_LIMIT + 1, 'y'));
  ASSERT_TRUE(wait_logged(a(), "[CLIPBOARD] Not sharing 1048577 bytes of text (limit 1024 KiB)"));
  EXPECT_EQ(paste(b(), "UTF8_STRING").size(), CLIPBOARD_TEXT_LIMIT);

  // Copied on b it reaches a, and nothing echoes back to b (nor went back to a before).
  auto on_b = copy(b(), bytes("from b"));
  ASSERT_TRUE(wait_logged(a(), "[CLIPBOARD] Got 6 bytes of text from target:b")) << a().log();
  EXPECT_TRUE(pasted(a(), "UTF8_STRING", bytes("from b")));
  quiet_for_a_moment();
  EXPECT_EQ(count(b().log(), "[CLIPBOARD] Got 6 bytes of text"), 0u);
  EXPECT_EQ(count(a().log(), "[CLIPBOARD] Sent 6 bytes of text"), 0u);
  EXPECT_EQ(count(b().log(), "[CLIPBOARD] Sent 11 bytes of text"), 0u);

  // Clearing b's clipboard clears a's, which b had filled: one empty transfer.
  on_b.stop();
  ASSERT_TRUE(wait_logged(a(), "[CLIPBOARD] Got an empty clipboard from target:b"));
  quiet_for_a_moment();
  EXPECT_EQ(count(b().log(), "[CLIPBOARD] Sent an empty clipboard to host:"), 1u);
  EXPECT_EQ(count(a().log(), "[CLIPBOARD] Got an empty clipboard from target:b"), 1u);
  EXPECT_EQ(count(b().log(), "[CLIPBOARD] Got an empty clipboard"), 0u);

  // Content marked as secret is never sent.
  X11ClipboardOwner secret(a().display(), {{"UTF8_STRING", bytes("hunter2")},
                                           {"x-kde-passwordManagerHint", bytes("secret")}});
  ASSERT_TRUE(testing::eventually([&] { return secret.requests() >= 1; }));
  quiet_for_a_moment();
  EXPECT_EQ(count(a().log(), "[CLIPBOARD] Sent 7 bytes of text"), 0u);
  EXPECT_EQ(count(b().log(), "[CLIPBOARD] Got 7 bytes of text"), 0u);
}

TEST_F(ClipboardTwoHosts, CopiedFilesAndLargeImagesCrossByteIdenticalOverIncr) {
  link_up();
  auto small = random_png(2000, 1);
  write_bytes(dir_.path() / "small.png", small);
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  {
    X11ClipboardOwner file(
        a().display(),
        {{"text/uri-list", bytes("file://" + (dir_.path() / "small.png").string() + "\r\n")}});
    EXPECT_TRUE(pasted(b(), "image/png", small));
  }
  {
    X11ClipboardOwner fifo(
        a().display(),
        {{"text/uri-list", bytes("file://" + (dir_.path() / "fifo").string() + "\r\n")}});
    EXPECT_TRUE(wait_logged(a(), "[CLIPBOARD] Not sharing a copied file: Not a regular file"));
  }

  // 5 MiB: INCR out of xclip on a, over the link, INCR out of host b into xclip there.
  auto big = random_png(5 * 1024 * 1024, 2);
  // The copy on a stands until b copies: its end empties a's clipboard, and so b's.
  auto on_a = copy(a(), big, "image/png");
  ASSERT_TRUE(pasted(b(), "image/png", big));
  // A requestor that dies in the middle of host b's INCR answer ends only its own transfer.
  auto vanishing = std::async(std::launch::async, [&] {
    return testing::request_clipboard(b().display(), "image/png",
                                      testing::RequestorEnd::vanish_after_first_chunk);
  });
  EXPECT_FALSE(vanishing.get());
  EXPECT_TRUE(paste(b(), "image/png") == big);

  // And the other way round.
  auto back = random_png(5 * 1024 * 1024, 3);
  auto on_b = copy(b(), back, "image/png");
  EXPECT_TRUE(pasted(a(), "image/png", back));
}

// 16,384 pixels a side is within the side limit, but its pixels take 1 GiB: b refuses it and
// keeps what it had.
TEST_F(ClipboardTwoHosts, AnImagePastTheDecodeLimitsNeverBecomesTheOthersClipboard) {
  link_up();
  auto kept = copy(a(), bytes("kept"));
  ASSERT_TRUE(wait_logged(b(), "[CLIPBOARD] Got 4 bytes of text from host:")) << b().log();
  ASSERT_TRUE(pasted(b(), "UTF8_STRING", bytes("kept")));

  auto huge = copy(a(), png_claiming(16384, 16384), "image/png");
  ASSERT_TRUE(wait_logged(a(), "[CLIPBOARD] Sent a 0 KiB image to target:b")) << a().log();
  ASSERT_TRUE(wait_logged(b(), "[CLIPBOARD] Can't set the clipboard: Can't decode the image: "))
      << b().log();
  quiet_for_a_moment();
  EXPECT_EQ(count(b().log(), "[CLIPBOARD] Got a 0 KiB image"), 0u);
  EXPECT_TRUE(paste(b(), "image/png").empty());
  EXPECT_EQ(paste(b(), "UTF8_STRING"), bytes("kept"));
}

TEST_F(ClipboardTwoHosts, TurningSharingOffAnswersPromptlyWhileTheOwnerStalls) {
  link_up();
  X11ClipboardOwner stalled(a().display(), {{"UTF8_STRING", bytes("never")}},
                            X11ClipboardOwner::Mode::stall);
  ASSERT_TRUE(testing::eventually([&] { return stalled.requests() > 0; }));
  InputSettings off = settings_a_;
  off.share_clipboard = false;
  const auto start = std::chrono::steady_clock::now();
  auto answer = a()->invoke("set_input_settings", R"({"settings":)" + off.serialize() + "}");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.status, 200) << answer.body;
  std::printf("set_input_settings with share_clipboard false answered in %.0f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  // Stopping cuts the read short; the bound is generous for a busy machine and well below the
  // 5 s a read may take.
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace vendaro::input::clipboard
