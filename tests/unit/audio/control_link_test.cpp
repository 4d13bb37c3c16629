#include "audio/wire/control_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "unit/audio/helpers/tcp_pair.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using test::tcp_pair;
using testing::LogCapture;

SessionKey key_of(std::uint8_t b) {
  SessionKey k{};
  k.fill(b);
  return k;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SenderInfoJson, CompactWithStandardEscaping) {
  EXPECT_EQ(sender_info_json({"s-1", "Desk"}), R"({"id":"s-1","label":"Desk"})");
  EXPECT_EQ(sender_info_json({"a\"b", "c\\d\n\x01é"}),
            "{\"id\":\"a\\\"b\",\"label\":\"c\\\\d\\n\\u0001é\"}");
}

TEST(SenderInfoJson, LabelIsCutTo64Characters) {
  auto ascii = parse_sender_info_json(sender_info_json({"id", repeat("x", 70)}));
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->label, repeat("x", 64));
  auto wide = parse_sender_info_json(sender_info_json({"id", repeat("é", 70)}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->label, repeat("é", 64));
  auto id = parse_sender_info_json(sender_info_json({repeat("i", 100), "l"}));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, repeat("i", 100));
}

TEST(SenderInfoJson, Parsing) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"id":"a","label":"b"})", true},
      {R"({"label":"b","id":"a","extra":[1,{"x":null}]})", true},
      {R"({"id":"a"})", false},
      {R"({"label":"b"})", false},
      {R"({"id":"a","label":"b","id":"c"})", false},
      {R"({"id":1,"label":"b"})", false},
      {R"({"id":"a","label":null})", false},
      {R"(["a","b"])", false},
      {R"("a")", false},
      {R"({"id":"a","label":"b"} x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sender_info_json(c.text).has_value(), c.ok) << c.text;
}

TEST(SenderInfoFrame, SealsAndOpensUnderTheSessionKeyOnly) {
  const SenderInfo info{"id-1", "Living room"};
  auto frame = seal_sender_info_frame(key_of(1), info);
  ASSERT_TRUE(frame);
  ASSERT_GE(frame->size(), 6u + 16);
  EXPECT_EQ(std::string(frame->begin(), frame->begin() + 4), "VDI1");
  const std::size_t n = (*frame)[4] | (*frame)[5] << 8;
  EXPECT_EQ(n, frame->size() - 6);
  auto sealed = std::span(*frame).subspan(6);
  EXPECT_EQ(open_sender_info(key_of(1), sealed), info);
  EXPECT_FALSE(open_sender_info(key_of(2), sealed));
  auto tampered = *frame;
  tampered[10] ^= 1;
  EXPECT_FALSE(open_sender_info(key_of(1), std::span(tampered).subspan(6)));
}

TEST(SenderInfoFrame, TooLongIsRefusedAndNothingWritten) {
  auto [a, b] = tcp_pair();
  SenderInfo big{repeat("x", 1000), "l"};
  auto r = send_sender_info(a, key_of(1), big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Sender info is too long");
  a.close();
  std::array<std::uint8_t, 1> byte{};
  auto got = b.read_some(byte);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u) << "nothing but the end of stream";
}

TEST(SenderInfoFrame, ReadOverALink) {
  auto [a, b] = tcp_pair();
  ASSERT_TRUE(send_sender_info(a, key_of(3), {"s", repeat("y", 70)}));
  auto info = read_sender_info(b, key_of(3));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "s");
  EXPECT_EQ(info->label, repeat("y", 64));
}

TEST(SenderInfoFrame, MalformedFramesGiveNothing) {
  auto frame = *seal_sender_info_frame(key_of(3), {"s", "l"});
  auto with_length = [&](std::size_t n) {
    auto f = frame;
    f[4] = static_cast<std::uint8_t>(n);
    f[5] = static_cast<std::uint8_t>(n >> 8);
    f.resize(std::max(f.size(), 6 + n));
    return f;
  };
  auto bad_magic = frame;
  bad_magic[3] = '2';
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    SessionKey key;
  } cases[] = {
      {"length 1025", with_length(1025), key_of(3)},
      {"bad magic", bad_magic, key_of(3)},
      {"wrong key", frame, key_of(4)},
      {"short header", std::vector<std::uint8_t>(frame.begin(), frame.begin() + 5), key_of(3)},
      {"short body", std::vector<std::uint8_t>(frame.begin(), frame.end() - 1), key_of(3)},
      {"length 0", with_length(0), key_of(3)},
  };
  for (const auto& c : cases) {
    auto [a, b] = tcp_pair();
    ASSERT_TRUE(a.write_all(c.bytes));
    a.shutdown();
    EXPECT_FALSE(read_sender_info(b, c.key, 500ms)) << c.name;
  }
}

TEST(SenderInfoFrame, SilenceTimesOut) {
  auto [a, b] = tcp_pair();
  EXPECT_FALSE(read_sender_info(b, key_of(1), 50ms));
}

TEST(ControlLink, BytesAreIgnoredAndAClosedPeerEndsTheWatch) {
  LogCapture log("vendaro_lib::audio::crypto");
  auto [a, b] = tcp_pair();
  std::atomic<bool> stop{false};
  std::atomic<bool> running{true};
  auto watched = std::async(std::launch::async, [&, link = std::move(b)]() mutable {
    return watch_control_link(std::move(link), stop, running, 20ms);
  });
  std::array<std::uint8_t, 3> bytes = {1, 2, 3};
  ASSERT_TRUE(a.write_all(bytes));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(watched.wait_for(0ms), std::future_status::timeout);
  a.close();
  ASSERT_EQ(watched.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(watched.get());
  EXPECT_TRUE(log.contains("[HANDSHAKE] Control link closed by peer"));
}

TEST(ControlLink, ResetIsAnErrorWithItsKind) {
  LogCapture log("vendaro_lib::audio::crypto");
  auto [a, b] = tcp_pair();
  std::atomic<bool> stop{false};
  std::atomic<bool> running{true};
  test::close_with_reset(a);
  EXPECT_TRUE(watch_control_link(std::move(b), stop, running, 20ms));
  EXPECT_TRUE(
      log.contains("[HANDSHAKE] Control link error: Connection reset by peer (os error "
                   "104) (ConnectionReset)"));
}

TEST(ControlLink, StopAndRunningFlagsEndTheWatchAndCloseTheLink) {
  for (bool use_stop : {true, false}) {
    auto [a, b] = tcp_pair();
    std::atomic<bool> stop{false};
    std::atomic<bool> running{true};
    auto watched = std::async(std::launch::async, [&, link = std::move(b)]() mutable {
      return watch_control_link(std::move(link), stop, running, 20ms);
    });
    if (use_stop) {
      stop = true;
    } else {
      running = false;
    }
    ASSERT_EQ(watched.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(watched.get());
    (void)a.set_read_timeout(2000ms);
    std::array<std::uint8_t, 1> byte{};
    auto got = a.read_some(byte);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u) << "the watcher closed its end";
  }
}

TEST(SenderLinkWatch, ClearsLinkAliveAndLogsOnlyWhenTheReceiverClosed) {
  LogCapture log("vendaro_lib::audio::sender");
  for (bool receiver_closes : {true, false}) {
    log.clear();
    auto [a, b] = tcp_pair();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::thread t(sender_link_watch_thread, std::move(b), stop, running, alive, 20ms);
    if (receiver_closes) {
      a.close();
    } else {
      *stop = true;
    }
    t.join();
    EXPECT_FALSE(*alive);
    EXPECT_EQ(log.contains("[SENDER] Receiver control link closed"), receiver_closes);
  }
}

TEST(ControlLink, PrepareRemovesTimeouts) {
  auto [a, b] = tcp_pair();
  b.set_read_timeout(10ms);
  prepare_control_link(b);
  auto reader = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 1> byte{};
    return b.read_some(byte);
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "no time-out any more";
  std::array<std::uint8_t, 1> one = {7};
  ASSERT_TRUE(a.write_all(one));
  auto got = reader.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
}

}  // namespace
}  // namespace vendaro::audio
