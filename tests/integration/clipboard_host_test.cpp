// The receiving side with real clipboard sharing on an X server, driven by a scripted controller
// over a real link: what the controller sends lands on this desktop, what is copied here goes
// to the controller, and a hostile controller keeps its link.
#include <gtest/gtest.h>

#include "helpers/desktop_session.h"
#include "helpers/x11_clipboard_owner.h"
#include "input/clipboard/share.h"
#include "input/clipboard/x11_clipboard.h"
#include "input/receive/receiver.h"
#include "input/settings/store.h"
#include "support/temp_dir.h"
#include "unit/helpers/log_capture.h"
#include "unit/input/helpers/fake_injector.h"
#include "unit/input/helpers/link_peers.h"

namespace vendaro::input::clipboard {
namespace {

using namespace std::chrono_literals;
using M = InputMessage;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

class ClipboardHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_program("Xvfb") || !testing::have_program("xclip"))
      GTEST_SKIP() << "needs Xvfb and xclip";
    xvfb_ = std::make_unique<testing::Xvfb>(dir_.path());
    ASSERT_FALSE(xvfb_->display().empty());
    share_ = std::make_shared<ClipboardShare>(X11Clipboard::factory(xvfb_->display()), 100ms);
    share_->set_enabled(true);

    InputSettings settings;
    settings.receive_enabled = true;
    settings.trusted_hosts = {{controller_.fingerprint(), "Laptop"}};
    store_ = std::make_shared<InputSettingsStore>(dir_.path(), settings);
    ReceiverOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    options.injector_factory = test::fake_injector_factory(std::make_shared<test::InjectionLog>());
    receiver_ = std::make_unique<InputReceiver>(test::make_identity(), "Desk", store_, share_,
                                                [](std::optional<InputAdvertRecord>) {},
                                                std::move(options));
    receiver_->start();
    ASSERT_TRUE(receiver_->running());

    LinkOptions link = test::quick_options();
    link.port = receiver_->port();
    link.link_timeout = 20s;
    auto l = connect_secure_link("127.0.0.1", controller_, "Laptop", link);
    ASSERT_TRUE(l) << l.error();
    link_ = std::make_unique<SecureLink>(std::move(*l));
    auto accepted = link_->receive();
    ASSERT_TRUE(accepted) << accepted.error();
    ASSERT_EQ(*accepted, M(M::PairingAccepted{}));
  }
  void TearDown() override {
    if (link_) link_->close();
    if (receiver_) receiver_->stop();
    if (share_) share_->set_enabled(false);
  }

  void send_content(std::uint32_t id, std::uint8_t kind, const std::vector<std::uint8_t>& data) {
    const auto total = static_cast<std::uint32_t>(data.size());
    std::size_t at = 0;
    do {
      std::size_t n = std::min(CLIPBOARD_CHUNK_SIZE, data.size() - at);
      ASSERT_TRUE(link_->send(M::ClipboardChunk{
          id,
          kind,
          total,
          {data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)}}));
      at += n;
    } while (at < data.size());
  }
  // The next whole transfer the host sends, answering pings on the way.
  std::optional<ClipboardContent> next_content() {
    std::vector<std::uint8_t> data;
    for (;;) {
      auto m = link_->receive();
      if (!m) return std::nullopt;
      auto* c = m->get_if<M::ClipboardChunk>();
      if (c == nullptr) continue;
      data.insert(data.end(), c->data.begin(), c->data.end());
      if (data.size() >= c->total)
        return ClipboardContent{c->total == 0  ? ClipboardContent::Kind::empty
                                : c->kind == 1 ? ClipboardContent::Kind::image
                                               : ClipboardContent::Kind::text,
                                std::move(data)};
    }
  }
  std::vector<std::uint8_t> paste(const std::string& target) {
    auto out = dir_.path() / ("out" + std::to_string(++files_));
    auto child = testing::spawn(
        {"sh", "-c",
         "xclip -o -selection clipboard -t '" + target + "' > '" + out.string() + "' 2>/dev/null"},
        {{"DISPLAY", xvfb_->display()}}, dir_.path() / "xclip.log");
    child.wait(30s);
    return bytes(testing::read_file(out));
  }
  bool alive() {
    if (!link_->send(M::Ping{})) return false;
    for (;;) {
      auto m = link_->receive();
      if (!m) return false;
      if (m->is<M::Pong>()) return true;
    }
  }

  testing::LogCapture log_{"vendaro_lib::input::clipboard"};
  testing::TempDir dir_;
  std::unique_ptr<testing::Xvfb> xvfb_;
  DeviceIdentity controller_ = test::make_identity();
  std::shared_ptr<ClipboardShare> share_;
  std::shared_ptr<InputSettingsStore> store_;
  std::unique_ptr<InputReceiver> receiver_;
  std::unique_ptr<SecureLink> link_;
  int files_ = 0;
};

TEST_F(ClipboardHostTest, ContentCrossesBothWaysAndAHostileControllerKeepsItsLink) {
  send_content(1, 0, bytes("from the controller"));
  ASSERT_TRUE(
      testing::eventually([&] { return paste("UTF8_STRING") == bytes("from the controller"); }));

  auto png = testing::random_png(5 * 1024 * 1024, 9);
  send_content(2, 1, png);
  ASSERT_TRUE(testing::eventually([&] { return paste("image/png") == png; }, 30s));

  testing::X11ClipboardOwner local(xvfb_->display(), {{"UTF8_STRING", bytes("copied here")}});
  auto got = next_content();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ClipboardContent::text("copied here"));

  // Wrong totals, invalid UTF-8, an unknown kind and unfinished 16 MiB transfers.
  ASSERT_TRUE(link_->send(M::ClipboardChunk{10, 0, 3, bytes("toolong")}));
  ASSERT_TRUE(link_->send(M::ClipboardChunk{11, 0, 2, {0xc3, 0x28}}));
  ASSERT_TRUE(link_->send(M::ClipboardChunk{12, 7, 3, bytes("abc")}));
  const std::vector<std::uint8_t> chunk(CLIPBOARD_CHUNK_SIZE, 1);
  for (std::uint32_t id = 20; id < 25; ++id)
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(link_->send(
          M::ClipboardChunk{id, 1, static_cast<std::uint32_t>(CLIPBOARD_IMAGE_LIMIT), chunk}));
  EXPECT_TRUE(alive());
  EXPECT_LE(share_->pending_bytes(), CLIPBOARD_PENDING_BYTES);
  EXPECT_TRUE(testing::eventually(
      [&] { return log_.count("[CLIPBOARD] Dropped a malformed transfer from host:1") >= 2; }));
  send_content(30, 0, bytes("still heard"));
  EXPECT_TRUE(testing::eventually([&] { return paste("UTF8_STRING") == bytes("still heard"); }));
}

}  // namespace
}  // namespace vendaro::input::clipboard
