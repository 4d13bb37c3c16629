// Clipboard sharing between two desktops, each its own X server, over a real encrypted link:
// one side queues chunks as a controller's link does, the other sends them at once as a
// controlled host does.
#include "input/clipboard/share.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <random>

#include "helpers/desktop_session.h"
#include "helpers/x11_clipboard_owner.h"
#include "input/clipboard/image.h"
#include "input/clipboard/x11_clipboard.h"
#include "support/temp_dir.h"
#include "unit/helpers/log_capture.h"
#include "unit/input/helpers/link_peers.h"

namespace vendaro::input::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::random_png;
using testing::read_bytes;
using testing::write_bytes;
using testing::X11ClipboardOwner;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The controller's side of a link: a queue that one thread writes to the network, clipboard
// chunks only when nothing else waits.
class QueuedLink {
 public:
  explicit QueuedLink(const LinkSender& sender) : sender_(sender), thread_([this] { run(); }) {}
  ~QueuedLink() {
    {
      std::lock_guard l(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool push(InputMessage m) {
    std::lock_guard l(mutex_);
    queue_.push_back(std::move(m));
    wake_.notify_all();
    return true;
  }

 private:
  void run() {
    std::unique_lock l(mutex_);
    for (;;) {
      wake_.wait(l, [&] { return stop_ || !queue_.empty() || !backlog_.empty(); });
      if (stop_) return;
      while (!queue_.empty()) {
        auto m = std::move(queue_.front());
        queue_.pop_front();
        if (auto* c = m.get_if<InputMessage::ClipboardChunk>()) {
          backlog_.push(std::move(*c));
        } else {
          l.unlock();
          (void)sender_.send(m);
          l.lock();
        }
      }
      if (auto c = backlog_.pop()) {
        l.unlock();
        (void)sender_.send(InputMessage(std::move(*c)));
        l.lock();
      }
    }
  }

  LinkSender sender_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<InputMessage> queue_;
  ChunkBacklog backlog_;
  bool stop_ = false;
  std::thread thread_;
};

class TwoDesktopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_program("Xvfb") || !testing::have_program("xclip"))
      GTEST_SKIP() << "needs Xvfb and xclip";
    xa_ = std::make_unique<testing::Xvfb>(dir_.path() / "a");
    xb_ = std::make_unique<testing::Xvfb>(dir_.path() / "b");
    ASSERT_FALSE(xa_->display().empty());
    ASSERT_FALSE(xb_->display().empty());

    LinkOptions patient;
    patient.link_timeout = 120s;
    auto pair = test::handshake_pair(test::make_identity(), "a", test::make_identity(), "b",
                                     patient, patient);
    ASSERT_TRUE(pair.initiator && pair.responder);
    link_a_ = std::make_unique<SecureLink>(std::move(*pair.initiator));
    link_b_ = std::make_unique<SecureLink>(std::move(*pair.responder));

    a_ = std::make_unique<ClipboardShare>(X11Clipboard::factory(xa_->display()), 100ms);
    b_ = std::make_unique<ClipboardShare>(X11Clipboard::factory(xb_->display()), 100ms);
    queue_a_ = std::make_unique<QueuedLink>(link_a_->sender);
    receive_a_ = std::thread([this] { receive(link_a_->receiver, *a_, "target:b"); });
    receive_b_ = std::thread([this] { receive(link_b_->receiver, *b_, "host:1"); });
  }
  void TearDown() override {
    if (a_) a_->set_enabled(false);
    if (b_) b_->set_enabled(false);
    if (link_a_) link_a_->close();
    if (link_b_) link_b_->close();
    if (receive_a_.joinable()) receive_a_.join();
    if (receive_b_.joinable()) receive_b_.join();
    queue_a_.reset();
  }

  static void receive(LinkReceiver& r, ClipboardShare& share, const std::string& peer) {
    for (;;) {
      auto m = r.receive();
      if (!m) return;
      if (auto* c = m->get_if<InputMessage::ClipboardChunk>())
        share.receive_chunk(peer, c->id, c->kind, c->total, c->data);
    }
  }

  void link_up() {
    a_->set_enabled(true);
    b_->set_enabled(true);
    a_->add_peer("target:b", [this](const InputMessage& m) { return queue_a_->push(m); });
    const LinkSender& to_a = link_b_->sender;
    b_->add_peer("host:1", [&to_a](const InputMessage& m) { return to_a.send(m).has_value(); });
  }

  // xclip owns the clipboard of `display` with the file's bytes until stopped.
  testing::Child copy(const std::string& display, const std::vector<std::uint8_t>& data,
                      const std::string& target = "UTF8_STRING") {
    auto file = dir_.path() / ("in" + std::to_string(++files_));
    write_bytes(file, data);
    auto child = testing::spawn(
        {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.string()},
        {{"DISPLAY", display}}, dir_.path() / "xclip.log");
    EXPECT_TRUE(testing::eventually([&] { return !testing::clipboard_targets(display).empty(); }));
    return child;
  }
  std::vector<std::uint8_t> paste(const std::string& display, const std::string& target) {
    auto out = dir_.path() / ("out" + std::to_string(++files_));
    auto child = testing::spawn(
        {"sh", "-c",
         "xclip -o -selection clipboard -t '" + target + "' > '" + out.string() + "' 2>/dev/null"},
        {{"DISPLAY", display}}, dir_.path() / "xclip.log");
    child.wait(30s);
    return read_bytes(out);
  }
  bool logged(const std::string& text, std::size_t times = 1) {
    return testing::eventually([&] { return log_.count(text) >= times; }, 20s);
  }
  // Lets both workers poll a few times more, so what would be sent has been.
  void quiet_for_a_moment() { std::this_thread::sleep_for(600ms); }

  testing::LogCapture log_{"vendaro_lib::input::clipboard"};
  testing::TempDir dir_;
  std::unique_ptr<testing::Xvfb> xa_, xb_;
  std::unique_ptr<SecureLink> link_a_, link_b_;
  std::unique_ptr<ClipboardShare> a_, b_;
  std::unique_ptr<QueuedLink> queue_a_;
  std::thread receive_a_, receive_b_;
  int files_ = 0;
};

TEST_F(TwoDesktopsTest, TextFollowsTheRulesOfSharing) {
  const std::string& da = xa_->display();
  const std::string& db = xb_->display();
  auto before = copy(da, bytes("there before"));
  link_up();

  // The content present at the start is the baseline: only what is copied later goes over.
  auto first = copy(da, bytes("copied on a"));
  ASSERT_TRUE(logged("[CLIPBOARD] Got 11 bytes of text from host:1"));
  EXPECT_EQ(paste(db, "UTF8_STRING"), bytes("copied on a"));
  EXPECT_EQ(log_.count("[CLIPBOARD] Got 12 bytes of text from host:1"), 0u);

  // The same text copied again is not sent again.
  auto again = copy(da, bytes("copied on a"));
  quiet_for_a_moment();
  EXPECT_EQ(log_.count("[CLIPBOARD] Got 11 bytes of text from host:1"), 1u);

  // At the limit it goes, one byte more it does not.
  auto at_limit = copy(da, std::vector<std::uint8_t>(CLIPBOARD_TEXT_LIMIT, 'x'));
  ASSERT_TRUE(logged("[CLIPBOARD] Got 1048576 bytes of text from host:1"));
  auto over = copy(da, std::vector<std::uint8_t>(CLIPBOARD_TEXT_LIMIT + 1, 'y'));
  ASSERT_TRUE(logged("[CLIPBOARD] Not sharing 1048577 bytes of text (limit 1024 KiB)"));
  EXPECT_EQ(paste(db, "UTF8_STRING").size(), CLIPBOARD_TEXT_LIMIT);

  // Copied on b, it reaches a, and nothing comes back to b.
  auto on_b = copy(db, bytes("from b"));
  ASSERT_TRUE(logged("[CLIPBOARD] Got 6 bytes of text from target:b"));
  quiet_for_a_moment();
  EXPECT_EQ(log_.count("[CLIPBOARD] Got 6 bytes of text from host:1"), 0u);
  EXPECT_EQ(paste(da, "UTF8_STRING"), bytes("from b"));

  // Clearing b's clipboard clears a's, which a peer had filled: one empty transfer.
  on_b.stop();
  ASSERT_TRUE(logged("[CLIPBOARD] Got an empty clipboard from target:b"));
  quiet_for_a_moment();
  EXPECT_EQ(log_.count("[CLIPBOARD] Got an empty clipboard from target:b"), 1u);
  EXPECT_EQ(log_.count("[CLIPBOARD] Got an empty clipboard from host:1"), 0u);

  // Content marked as secret is never sent.
  X11ClipboardOwner secret(
      da, {{"UTF8_STRING", bytes("hunter2")}, {"x-kde-passwordManagerHint", bytes("secret")}});
  quiet_for_a_moment();
  EXPECT_EQ(log_.count("[CLIPBOARD] Got 7 bytes of text from host:1"), 0u);
}

TEST_F(TwoDesktopsTest, CopiedFilesAndLargeImagesCrossByteIdentical) {
  const std::string& da = xa_->display();
  const std::string& db = xb_->display();
  link_up();
  std::this_thread::sleep_for(200ms);

  auto small = random_png(2000, 1);
  write_bytes(dir_.path() / "small.png", small);
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  {
    X11ClipboardOwner file(
        da, {{"text/uri-list", bytes("file://" + (dir_.path() / "small.png").string() + "\r\n")}});
    ASSERT_TRUE(testing::eventually([&] { return paste(db, "image/png") == small; }, 20s));
  }
  {
    X11ClipboardOwner fifo(
        da, {{"text/uri-list", bytes("file://" + (dir_.path() / "fifo").string() + "\r\n")}});
    ASSERT_TRUE(logged("[CLIPBOARD] Not sharing a copied file: Not a regular file"));
  }

  // 5 MiB: INCR out of xclip on a, over the link, INCR into xclip on b; then the other way.
  auto big = random_png(5 * 1024 * 1024, 2);
  {
    auto on_a = copy(da, big, "image/png");
    ASSERT_TRUE(testing::eventually([&] { return paste(db, "image/png") == big; }, 30s));
  }
  auto back = random_png(5 * 1024 * 1024, 3);
  auto on_b = copy(db, back, "image/png");
  ASSERT_TRUE(testing::eventually([&] { return paste(da, "image/png") == back; }, 30s));
}

TEST_F(TwoDesktopsTest, DisablingAnswersPromptlyWhileTheOwnerStalls) {
  const std::string& da = xa_->display();
  link_up();
  std::this_thread::sleep_for(200ms);
  X11ClipboardOwner stalled(da, {{"UTF8_STRING", bytes("never")}}, X11ClipboardOwner::Mode::stall);
  ASSERT_TRUE(testing::eventually([&] { return stalled.requests() > 0; }));
  auto start = std::chrono::steady_clock::now();
  a_->set_enabled(false);
  // Stopping cuts the read short; generous against a busy machine, far below the 5 s a read
  // may take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace vendaro::input::clipboard
