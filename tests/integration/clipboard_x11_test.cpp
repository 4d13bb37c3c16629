#include "input/clipboard/x11_clipboard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include "helpers/desktop_session.h"
#include "helpers/x11_clipboard_owner.h"
#include "input/clipboard/image.h"
#include "support/temp_dir.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::input::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::random_png;
using testing::read_bytes;
using testing::write_bytes;
using testing::X11ClipboardOwner;
using Owner = X11ClipboardOwner;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

ClipboardRead text_read(std::string_view s) {
  return {ClipboardRead::Kind::text, bytes(s)};
}

// An X11Clipboard on a thread of its own that serves other programs between the calls a test
// makes on it, as the sharing worker does.
class ServedClipboard {
 public:
  explicit ServedClipboard(std::string display)
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        cancel_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        thread_([this, display] { run(display); }) {
    opened_.get_future().wait();
  }
  ~ServedClipboard() {
    post([this] { stop_ = true; });
    thread_.join();
    ::close(wake_);
    ::close(cancel_);
  }
  bool ok() const { return ok_; }

  template <class F>
  auto call(F f) {
    using R = decltype(f(std::declval<X11Clipboard&>()));
    auto task = std::make_shared<std::packaged_task<R()>>([this, f] { return f(*clipboard_); });
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }
  void cancel() {
    std::uint64_t one = 1;
    (void)!::write(cancel_, &one, sizeof one);
  }

 private:
  void post(std::function<void()> job) {
    {
      std::lock_guard l(mutex_);
      jobs_.push_back(std::move(job));
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void run(const std::string& display) {
    auto c = X11Clipboard::open(display, cancel_);
    ok_ = c.has_value();
    if (c) clipboard_ = std::move(*c);
    opened_.set_value();
    if (!clipboard_) return;
    while (!stop_) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard l(mutex_);
        jobs.swap(jobs_);
      }
      for (auto& j : jobs) j();
      if (stop_) break;
      pollfd fds[2] = {{wake_, POLLIN, 0}, {clipboard_->event_fd(), POLLIN, 0}};
      int timeout = 50;
      if (auto w = clipboard_->serve_within()) timeout = std::min<int>(timeout, w->count());
      ::poll(fds, 2, timeout);
      std::uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
      clipboard_->serve();
    }
    clipboard_.reset();
  }

  int wake_;
  int cancel_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool ok_ = false;
  std::unique_ptr<X11Clipboard> clipboard_;
  std::promise<void> opened_;
  std::thread thread_;
};

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_program("Xvfb") || !testing::have_program("xclip"))
      GTEST_SKIP() << "needs Xvfb and xclip";
    xvfb_ = std::make_unique<testing::Xvfb>(dir_.path());
    ASSERT_FALSE(xvfb_->display().empty());
    display_ = xvfb_->display();
  }

  tl::expected<ClipboardRead, std::string> read(ServedClipboard& c, bool include = true) {
    return c.call([include](X11Clipboard& x) { return x.read(include); });
  }
  std::uint32_t count(ServedClipboard& c) {
    return *c.call([](X11Clipboard& x) { return x.change_count(); });
  }
  // xclip as a separate owner of the clipboard, in the foreground so the test keeps it.
  testing::Child xclip_owner(const std::vector<std::uint8_t>& data, const std::string& target) {
    auto file = dir_.path() / ("in" + std::to_string(++files_));
    write_bytes(file, data);
    std::vector<std::string> argv{"xclip",     "-quiet", "-selection",
                                  "clipboard", "-i",     file.string()};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    auto child = testing::spawn(argv, {{"DISPLAY", display_}}, dir_.path() / "xclip.log");
    EXPECT_TRUE(testing::eventually([&] { return !testing::clipboard_targets(display_).empty(); }));
    return child;
  }
  // What xclip reads from the clipboard as `target`.
  std::vector<std::uint8_t> xclip_output(const std::string& target) {
    auto out = dir_.path() / ("out" + std::to_string(++files_));
    auto child = testing::spawn(
        {"sh", "-c", "xclip -o -selection clipboard -t '" + target + "' > '" + out.string() + "'"},
        {{"DISPLAY", display_}}, dir_.path() / "xclip.log");
    EXPECT_EQ(child.wait(30s), 0);
    return read_bytes(out);
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Xvfb> xvfb_;
  std::string display_;
  int files_ = 0;
};

TEST_F(X11ClipboardTest, ReadsTextInItsUsualFormsAndHonoursTheExclusion) {
  ServedClipboard clip(display_);
  ASSERT_TRUE(clip.ok());
  struct Case {
    const char* name;
    std::vector<Owner::Target> targets;
    ClipboardRead expected;
  };
  const std::vector<Case> cases = {
      {"UTF8_STRING first",
       {{"STRING", bytes("latin")}, {"UTF8_STRING", bytes("h\xc3\xa9llo")}},
       text_read("h\xc3\xa9llo")},
      {"text/plain;charset=utf-8",
       {{"text/plain;charset=utf-8", bytes("plain")}},
       text_read("plain")},
      {"STRING is Latin-1", {{"STRING", bytes("caf\xe9")}}, text_read("caf\xc3\xa9")},
      {"invalid UTF-8 is repaired",
       {{"UTF8_STRING", bytes("a\xff"
                              "b")}},
       text_read("a\xef\xbf\xbd"
                 "b")},
      {"exclusion wins over text",
       {{"UTF8_STRING", bytes("secret")}, {"x-kde-passwordManagerHint", bytes("secret")}},
       {ClipboardRead::Kind::excluded, {}}},
      {"nothing shareable", {{"application/x-other", bytes("zz")}}, {}},
      {"empty text", {{"UTF8_STRING", {}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner(display_, c.targets);
    ASSERT_TRUE(owner.owns());
    auto r = read(clip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(X11ClipboardTest, ReadsStopAtTheLimitPlusOneByte) {
  ServedClipboard clip(display_);
  std::vector<std::uint8_t> huge(3 * CLIPBOARD_TEXT_LIMIT, 'x');
  for (auto mode : {Owner::Mode::normal, Owner::Mode::force_incr}) {
    Owner owner(display_, {{"UTF8_STRING", huge}}, mode);
    auto r = read(clip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes.size(), CLIPBOARD_TEXT_LIMIT + 1);
  }
  Owner exact(display_, {{"UTF8_STRING", std::vector<std::uint8_t>(CLIPBOARD_TEXT_LIMIT, 'y')}},
              Owner::Mode::force_incr);
  auto r = read(clip);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes.size(), CLIPBOARD_TEXT_LIMIT);
}

// Long answers, of sizes around 256 KiB and an odd one, come back byte for byte whether the owner
// answers at once or over INCR.
TEST_F(X11ClipboardTest, LongAnswersArriveWhole) {
  ServedClipboard clip(display_);
  for (std::size_t size : {262143u, 262144u, 262145u, 700001u}) {
    std::vector<std::uint8_t> text(size);
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<std::uint8_t>('a' + i * 7 % 26);
    for (auto mode : {Owner::Mode::normal, Owner::Mode::force_incr}) {
      SCOPED_TRACE(std::to_string(size) + (mode == Owner::Mode::normal ? " at once" : " incr"));
      Owner owner(display_, {{"UTF8_STRING", text}}, mode);
      auto r = read(clip);
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->bytes == text);
    }
  }
}

TEST_F(X11ClipboardTest, CopiedFilesAreReadWhenTheyAreOneRegularImage) {
  testing::LogCapture log("vendaro_lib::input::clipboard");
  ServedClipboard clip(display_);
  auto png = random_png(1000);
  write_bytes(dir_.path() / "a.png", png);
  write_bytes(dir_.path() / "b.png", png);
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  const std::string a = "file://" + (dir_.path() / "a.png").string();
  const std::string b = "file://" + (dir_.path() / "b.png").string();
  const std::string fifo = "file://" + (dir_.path() / "fifo").string();
  struct Case {
    const char* name;
    std::vector<Owner::Target> targets;
    ClipboardRead expected;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"one PNG file",
       {{"text/uri-list", bytes(a + "\r\n")}, {"UTF8_STRING", bytes(a)}},
       {ClipboardRead::Kind::image, png},
       nullptr},
      {"the copied-files form",
       {{"x-special/gnome-copied-files", bytes("copy\n" + a)}},
       {ClipboardRead::Kind::image, png},
       nullptr},
      {"a FIFO",
       {{"text/uri-list", bytes(fifo + "\r\n")}, {"UTF8_STRING", bytes(fifo)}},
       {},
       "[CLIPBOARD] Not sharing a copied file: Not a regular file"},
      {"two files", {{"text/uri-list", bytes(a + "\r\n" + b + "\r\n")}}, {}, nullptr},
      {"a link is text",
       {{"text/uri-list", bytes("https://example.org/\r\n")},
        {"UTF8_STRING", bytes("https://example.org/")}},
       text_read("https://example.org/"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Owner owner(display_, c.targets);
    auto r = read(clip);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1u);
    }
  }
  Owner owner(display_, {{"text/uri-list", bytes(a)}});
  auto later = read(clip, false);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "Copied files are checked when control switches");
}

TEST_F(X11ClipboardTest, ImagesArriveByteIdenticalOverIncrFromOtherPrograms) {
  ServedClipboard clip(display_);
  auto png = random_png(5 * 1024 * 1024);
  auto xclip = xclip_owner(png, "image/png");
  auto r = read(clip);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, ClipboardRead::Kind::image);
  EXPECT_TRUE(r->bytes == png);
  xclip.stop();

  // Another image type is re-encoded as PNG.
  {
    auto small = random_png(64);
    // gdk-pixbuf reads PNG under any name: offer the PNG as image/bmp to exercise the path.
    Owner owner(display_, {{"image/bmp", small}}, Owner::Mode::force_incr);
    auto converted = read(clip);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->kind, ClipboardRead::Kind::image);
    EXPECT_TRUE(check_png(converted->bytes));
  }
  auto no_images = [&] {
    Owner owner(display_, {{"image/png", png}});
    return read(clip, false);
  }();
  ASSERT_FALSE(no_images);
  EXPECT_EQ(no_images.error(), "Not text; images are checked when control switches");
}

TEST_F(X11ClipboardTest, OwnersThatStallOrVanishEndTheReadWithinItsBounds) {
  ServedClipboard clip(display_);
  std::vector<std::uint8_t> big(600000, 'q');
  for (auto mode :
       {Owner::Mode::stall, Owner::Mode::stall_mid_incr, Owner::Mode::vanish_mid_incr}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Owner owner(display_, {{"UTF8_STRING", big}}, mode);
    auto r = read(clip);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The clipboard owner did not answer in time");
  }
  // The stop ends a wait at once.
  Owner stalled(display_, {{"UTF8_STRING", big}}, Owner::Mode::stall);
  auto pending = std::async(std::launch::async, [&] { return read(clip); });
  ASSERT_TRUE(testing::eventually([&] { return stalled.requests() > 0; }));
  clip.cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Stopped");
}

TEST_F(X11ClipboardTest, ChangeCountMovesForOtherProgramsOnly) {
  ServedClipboard clip(display_);
  auto start = count(clip);
  {
    auto xclip = xclip_owner(bytes("from xclip"), "");
    EXPECT_TRUE(testing::eventually([&] { return count(clip) > start; }));
    auto owned = count(clip);
    xclip.stop();  // its client closes
    EXPECT_TRUE(testing::eventually([&] { return count(clip) > owned; }));
  }
  auto before = count(clip);
  auto w = clip.call([](X11Clipboard& x) { return x.write(ClipboardContent::text("ours")); });
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(count(clip), before);
  EXPECT_EQ(read(clip), text_read("ours"));  // from memory: asking ourselves would hang
}

TEST_F(X11ClipboardTest, WrittenContentIsServedInTheUsualForms) {
  ServedClipboard clip(display_);
  auto w = clip.call(
      [](X11Clipboard& x) { return x.write(ClipboardContent::text("h\xc3\xa9llo \xe2\x82\xac")); });
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(xclip_output("UTF8_STRING"), bytes("h\xc3\xa9llo \xe2\x82\xac"));
  EXPECT_EQ(xclip_output("text/plain;charset=utf-8"), bytes("h\xc3\xa9llo \xe2\x82\xac"));
  EXPECT_EQ(xclip_output("STRING"), bytes("h\xe9llo ?"));
  auto targets = testing::clipboard_targets(display_);
  for (const char* t :
       {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
    EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;

  auto png = random_png(5 * 1024 * 1024);
  w = clip.call([&](X11Clipboard& x) { return x.write(ClipboardContent::image(png)); });
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(xclip_output("image/png") == png);
  EXPECT_EQ(testing::clipboard_targets(display_),
            (std::vector<std::string>{"TARGETS", "TIMESTAMP", "image/png"}));

  // Several requestors at once, each over INCR.
  std::vector<std::future<std::optional<std::vector<std::uint8_t>>>> readers;
  for (int i = 0; i < 3; ++i)
    readers.push_back(std::async(
        std::launch::async, [&] { return testing::request_clipboard(display_, "image/png"); }));
  for (auto& r : readers) {
    auto got = r.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == png);
  }

  auto wide = *encode_png(1, 1, std::vector<std::uint8_t>(4));
  wide[16] = wide[17] = 0;
  wide[18] = 0x40;
  wide[19] = 0x01;
  w = clip.call([&](X11Clipboard& x) { return x.write(ClipboardContent::image(wide)); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("Can't decode the image: ", 0), 0u) << w.error();

  // Clearing takes away only what this side put there, not what a program copied since.
  w = clip.call([](X11Clipboard& x) { return x.write(ClipboardContent::text("from a peer")); });
  ASSERT_TRUE(w) << w.error();
  {
    X11ClipboardOwner newer(display_, {{"UTF8_STRING", bytes("copied since")}});
    w = clip.call([](X11Clipboard& x) { return x.write(ClipboardContent::empty()); });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Another program holds the clipboard");
    EXPECT_EQ(xclip_output("UTF8_STRING"), bytes("copied since"));
  }
  w = clip.call([](X11Clipboard& x) { return x.write(ClipboardContent::text("again")); });
  ASSERT_TRUE(w) << w.error();
  w = clip.call([](X11Clipboard& x) { return x.write(ClipboardContent::empty()); });
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(testing::clipboard_targets(display_).empty());
}

TEST_F(X11ClipboardTest, ARequestorThatVanishesOrStallsEndsOnlyItsOwnTransfer) {
  ServedClipboard clip(display_);
  auto png = random_png(5 * 1024 * 1024);
  auto w = clip.call([&](X11Clipboard& x) { return x.write(ClipboardContent::image(png)); });
  ASSERT_TRUE(w) << w.error();
  auto vanishing = std::async(std::launch::async, [&] {
    return testing::request_clipboard(display_, "image/png",
                                      testing::RequestorEnd::vanish_after_first_chunk);
  });
  auto stalling = std::async(std::launch::async, [&] {
    return testing::request_clipboard(display_, "image/png",
                                      testing::RequestorEnd::stall_after_first_chunk);
  });
  EXPECT_FALSE(vanishing.get());
  EXPECT_TRUE(xclip_output("image/png") == png);
  EXPECT_FALSE(stalling.get());
  EXPECT_TRUE(testing::eventually(
      [&] { return clip.call([](X11Clipboard& x) { return x.transfers_in_progress(); }) == 0; }));
  EXPECT_TRUE(xclip_output("image/png") == png);
}

TEST_F(X11ClipboardTest, ContentFromAPeerIsHandedToAClipboardManager) {
  ServedClipboard clip(display_);
  auto hand_over = [&] { clip.call([](X11Clipboard& x) { x.hand_over(); }); };
  hand_over();  // no manager, nothing owned: nothing to do
  testing::X11ClipboardManager manager(display_);
  ASSERT_TRUE(manager.running());
  hand_over();
  EXPECT_FALSE(manager.saved());

  auto png = random_png(600 * 1024);
  auto w = clip.call([&](X11Clipboard& x) { return x.write(ClipboardContent::image(png)); });
  ASSERT_TRUE(w) << w.error();
  hand_over();
  auto saved = manager.saved();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved == png);
}

TEST_F(X11ClipboardTest, ALostServerGivesErrorsNotAnExit) {
  ServedClipboard clip(display_);
  auto w = clip.call([](X11Clipboard& x) { return x.write(ClipboardContent::text("held")); });
  ASSERT_TRUE(w) << w.error();
  xvfb_.reset();
  auto r = read(clip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Lost the X display " + display_);
  w = clip.call([](X11Clipboard& x) { return x.write(ClipboardContent::text("again")); });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Lost the X display " + display_);
}

TEST(X11ClipboardOpen, NamesTheDisplayItCannotOpen) {
  auto c = X11Clipboard::open(":4242", -1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Can't open the X display :4242");
}

}  // namespace
}  // namespace vendaro::input::clipboard
