#include "input/clipboard/share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "helpers/log_capture.h"
#include "unit/input/clipboard/clipboard_fake.h"

namespace vendaro::input::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::ChunkRecorder;
using testing::FakeDesktop;
using testing::wait_until;

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

ClipboardContent text(const std::string& s) {
  return ClipboardContent::text(s);
}

class ClipboardShareTest : public ::testing::Test {
 protected:
  // A long poll interval: the tests drive polls with CheckNow so nothing depends on timing.
  ClipboardShareTest() : share(testing::fake_factory(desktop), 1h) {}

  void start_with_peer(ChunkRecorder& peer, const std::string& name = "target:a") {
    share.set_enabled(true);
    share.add_peer(name, peer.sink());
    settle();
  }
  // Returns once the worker has run two more forced polls, so whatever the first one sent has
  // been handed to the sinks.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      int before = desktop->read_count();
      share.send_command(ClipboardCommand::check_now());
      ASSERT_TRUE(wait_until([&] { return desktop->read_count() > before; }));
    }
  }
  void wait_writes(std::size_t n) {
    ASSERT_TRUE(wait_until([&] { return desktop->written().size() >= n; }));
  }
  void send(const std::string& peer, std::uint32_t id, std::uint8_t kind,
            const std::vector<std::uint8_t>& data, std::uint32_t total) {
    share.receive_chunk(peer, id, kind, total, data);
  }

  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  ClipboardShare share;
};

TEST_F(ClipboardShareTest, BaselineIsNotSentAndEachNewContentIsSentOnce) {
  desktop->copy_text("there before");
  ChunkRecorder peer;
  start_with_peer(peer);
  EXPECT_TRUE(peer.chunks().empty());

  desktop->copy_text("new");
  settle();
  desktop->copy_text("new");  // copied again: same bytes
  settle();
  ASSERT_EQ(peer.contents(), std::vector<ClipboardContent>{text("new")});
}

TEST_F(ClipboardShareTest, TextAtTheLimitIsSentOneByteMoreIsNot) {
  testing::LogCapture log("vendaro_lib::input::clipboard");
  ChunkRecorder peer;
  start_with_peer(peer);

  desktop->copy_text(std::string(CLIPBOARD_TEXT_LIMIT, 'a'));
  settle();
  desktop->copy_text(std::string(CLIPBOARD_TEXT_LIMIT + 1, 'b'));
  settle();
  auto sent = peer.contents();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), CLIPBOARD_TEXT_LIMIT);
  EXPECT_EQ(peer.chunks().size(), CLIPBOARD_TEXT_LIMIT / CLIPBOARD_CHUNK_SIZE);
  EXPECT_GE(log.count("[CLIPBOARD] Not sharing 1048577 bytes of text (limit 1024 KiB)"), 1u);
}

TEST_F(ClipboardShareTest, ContentIsCutIntoChunksOfOneTransfer) {
  ChunkRecorder peer;
  start_with_peer(peer);
  std::vector<std::uint8_t> png(70000, 7);
  desktop->copy({ClipboardRead::Kind::image, png});
  settle();
  auto chunks = peer.chunks();
  ASSERT_EQ(chunks.size(), 3u);
  for (auto& c : chunks) {
    EXPECT_EQ(c.id, chunks[0].id);
    EXPECT_EQ(c.kind, 1);
    EXPECT_EQ(c.total, 70000u);
  }
  EXPECT_EQ(chunks[0].data.size(), 32768u);
  EXPECT_EQ(chunks[2].data.size(), 70000u - 2 * 32768u);
}

TEST_F(ClipboardShareTest, ClearingSendsOneEmptyTransferOnlyAfterSomethingWasShared) {
  ChunkRecorder peer;
  desktop->copy_text("baseline");
  start_with_peer(peer);
  desktop->copy({});
  settle();
  EXPECT_TRUE(peer.chunks().empty());  // nothing was shared yet

  desktop->copy_text("shared");
  settle();
  desktop->copy({});
  settle();
  desktop->copy({});
  settle();
  auto chunks = peer.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].total, 0u);
  EXPECT_TRUE(chunks[1].data.empty());
}

TEST_F(ClipboardShareTest, ExcludedContentIsNeverSentAndClearsNothing) {
  ChunkRecorder peer;
  start_with_peer(peer);
  desktop->copy_text("shared");
  settle();
  desktop->copy({ClipboardRead::Kind::excluded, {}});
  settle();
  EXPECT_EQ(peer.contents(), std::vector<ClipboardContent>{text("shared")});
}

TEST_F(ClipboardShareTest, PeerContentIsWrittenRelayedToOthersAndNeverEchoed) {
  testing::LogCapture log("vendaro_lib::input::clipboard");
  ChunkRecorder a, b, c;
  share.set_enabled(true);
  share.add_peer("host:1", a.sink());
  share.add_peer("target:b", b.sink());
  share.add_peer("target:c", c.sink());
  settle();

  send("host:1", 9, 0, bytes("from a"), 6);
  wait_writes(1);
  settle();
  EXPECT_EQ(desktop->written(), std::vector<ClipboardContent>{text("from a")});
  EXPECT_TRUE(a.chunks().empty());
  EXPECT_EQ(b.contents(), std::vector<ClipboardContent>{text("from a")});
  EXPECT_EQ(c.contents(), std::vector<ClipboardContent>{text("from a")});
  EXPECT_EQ(log.count("[CLIPBOARD] Got 6 bytes of text from host:1"), 1u);

  // The same content again from another peer is already here: not written, not sent.
  send("target:b", 3, 0, bytes("from a"), 6);
  settle();
  EXPECT_EQ(desktop->written().size(), 1u);
  EXPECT_EQ(a.chunks().size(), 0u);
}

// Nothing wakes the worker for what its own writes took in: it serves that before it sleeps.
TEST_F(ClipboardShareTest, RequestsTakenInWhileWritingAreServedWithoutAWakeUp) {
  ChunkRecorder a;
  start_with_peer(a, "host:1");
  {
    std::lock_guard l(desktop->mutex);
    desktop->requests_during_writes = true;
  }
  send("host:1", 9, 0, bytes("from a"), 6);
  wait_writes(1);
  EXPECT_TRUE(wait_until([&] { return desktop->served() == 1; }));
}

TEST_F(ClipboardShareTest, PeerEmptyTransferClearsOnlyWhatAPeerPutThere) {
  ChunkRecorder peer;
  start_with_peer(peer);
  desktop->copy_text("local");
  settle();
  send("target:a", 1, 0, {}, 0);
  settle();
  EXPECT_TRUE(desktop->written().empty());

  send("target:a", 2, 0, bytes("remote"), 6);
  wait_writes(1);
  send("target:a", 3, 0, {}, 0);
  wait_writes(2);
  EXPECT_EQ(desktop->written()[1], ClipboardContent::empty());
}

// A peer's text and then its clear, both waiting while the worker is busy: applied in order, the
// clear removes the text the peer put here and the clipboard ends empty.
TEST_F(ClipboardShareTest, WaitingContentFromPeersIsAppliedInOrder) {
  ChunkRecorder peer;
  start_with_peer(peer);
  desktop->copy_text("local");
  settle();
  {
    std::lock_guard l(desktop->mutex);
    desktop->hold_reads = true;
  }
  share.send_command(ClipboardCommand::check_now());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(desktop->mutex);
    return desktop->in_held_read;
  }));
  send("target:a", 1, 0, bytes("remote"), 6);
  send("target:a", 2, 0, {}, 0);
  {
    std::lock_guard l(desktop->mutex);
    desktop->hold_reads = false;
  }
  desktop->changed.notify_all();
  wait_writes(2);
  settle();
  EXPECT_EQ(desktop->written(),
            (std::vector<ClipboardContent>{text("remote"), ClipboardContent::empty()}));
}

TEST_F(ClipboardShareTest, ChunksAreJoinedAndBadTransfersDropped) {
  testing::LogCapture log("vendaro_lib::input::clipboard");
  ChunkRecorder peer;
  start_with_peer(peer);

  struct Case {
    const char* name;
    std::string peer;
    std::uint8_t kind;
    std::uint32_t total;
    std::vector<std::vector<std::uint8_t>> chunks;
    bool applied;
    bool malformed;
  };
  const std::vector<Case> cases = {
      {"three chunks", "target:a", 0, 9, {bytes("abc"), bytes("def"), bytes("ghi")}, true, false},
      {"longer than its total", "target:a", 0, 4, {bytes("abc"), bytes("def")}, false, true},
      {"invalid UTF-8", "target:a", 0, 2, {{0xc3, 0x28}}, false, true},
      {"unknown kind", "target:a", 2, 3, {bytes("xyz")}, false, false},
      {"unknown peer", "host:99", 0, 3, {bytes("xyz")}, false, false},
      {"total over the text limit",
       "target:a",
       0,
       CLIPBOARD_TEXT_LIMIT + 1,
       {bytes("x")},
       false,
       false},
  };
  std::uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto writes = desktop->written().size();
    ++id;
    for (const auto& data : c.chunks) send(c.peer, id, c.kind, data, c.total);
    settle();
    EXPECT_EQ(desktop->written().size(), writes + (c.applied ? 1 : 0));
    EXPECT_EQ(log.count("[CLIPBOARD] Dropped a malformed transfer from target:a"),
              c.malformed ? 1u : 0u);
    EXPECT_EQ(share.pending_transfers(), 0u);
  }
  EXPECT_EQ(desktop->written().front(), text("abcdefghi"));
}

TEST_F(ClipboardShareTest, AFifthUnfinishedTransferDropsTheOthersAndCanComplete) {
  ChunkRecorder peer;
  start_with_peer(peer);
  for (std::uint32_t id = 1; id <= 4; ++id) send("target:a", id, 0, bytes("a"), 2);
  EXPECT_EQ(share.pending_transfers(), 4u);
  send("target:a", 5, 0, bytes("b"), 2);
  EXPECT_EQ(share.pending_transfers(), 1u);
  send("target:a", 1, 0, bytes("c"), 2);  // its start is gone: now only half of it
  send("target:a", 5, 0, bytes("b"), 2);
  wait_writes(1);
  EXPECT_EQ(desktop->written(), std::vector<ClipboardContent>{text("bb")});
}

TEST_F(ClipboardShareTest, HostilePeerKeepsPendingMemoryBounded) {
  ChunkRecorder peer;
  start_with_peer(peer);
  const std::vector<std::uint8_t> chunk(CLIPBOARD_CHUNK_SIZE, 0x41);
  const auto total = static_cast<std::uint32_t>(CLIPBOARD_IMAGE_LIMIT);
  std::size_t most = 0;
  // Five transfers of 16 MiB each, none finished.
  for (std::uint32_t id = 1; id <= 5; ++id) {
    for (std::size_t sent = 0; sent + chunk.size() < total; sent += chunk.size()) {
      send("target:a", id, 1, chunk, total);
      most = std::max(most, share.pending_bytes());
    }
  }
  EXPECT_LE(most, CLIPBOARD_PENDING_BYTES);
  // The link is still heard.
  send("target:a", 77, 0, bytes("ok"), 2);
  wait_writes(1);
  EXPECT_EQ(desktop->written().back(), text("ok"));
}

TEST_F(ClipboardShareTest, OnlyTheNewestWaitingContentIsApplied) {
  ChunkRecorder peer;
  start_with_peer(peer);
  {
    std::lock_guard l(desktop->mutex);
    desktop->hold_writes = true;
  }
  send("target:a", 1, 0, bytes("first"), 5);
  // The worker is inside the first write now; the next ones queue behind it.
  ASSERT_TRUE(wait_until([&] { return share.pending_transfers() == 0; }));
  std::this_thread::sleep_for(20ms);
  for (std::uint32_t id = 2; id <= 20; ++id) {
    auto s = "v" + std::to_string(id);
    send("target:a", id, 0, bytes(s), static_cast<std::uint32_t>(s.size()));
  }
  {
    std::lock_guard l(desktop->mutex);
    desktop->hold_writes = false;
  }
  desktop->changed.notify_all();
  ASSERT_TRUE(wait_until([&] {
    auto w = desktop->written();
    return !w.empty() && w.back() == text("v20");
  }));
  settle();
  EXPECT_LE(desktop->written().size(), 2u);
}

TEST_F(ClipboardShareTest, RefusingSinkStopsItsTransferOnly) {
  ChunkRecorder slow, fine;
  share.set_enabled(true);
  share.add_peer("target:slow", slow.sink());
  share.add_peer("target:fine", fine.sink());
  settle();
  slow.accept_only(1);
  desktop->copy({ClipboardRead::Kind::image, std::vector<std::uint8_t>(100000, 1)});
  settle();
  EXPECT_EQ(slow.chunks().size(), 1u);
  EXPECT_EQ(fine.chunks().size(), 4u);
}

TEST_F(ClipboardShareTest, BackendThatCannotOpenIsReportedUntilDisabled) {
  testing::LogCapture log("vendaro_lib::input::clipboard");
  desktop->open_error = "The X server has no XFIXES extension";
  share.set_enabled(true);
  ASSERT_TRUE(wait_until([&] { return share.last_error().has_value(); }));
  EXPECT_EQ(*share.last_error(), "The X server has no XFIXES extension");
  EXPECT_EQ(log.count("[CLIPBOARD] Sharing unavailable: The X server has no XFIXES extension"), 1u);
  share.set_enabled(false);
  EXPECT_FALSE(share.last_error().has_value());
}

TEST_F(ClipboardShareTest, TurningOffAndOnClearsPendingKeepsPeersAndTakesANewBaseline) {
  ChunkRecorder peer;
  start_with_peer(peer);
  send("target:a", 1, 0, bytes("half"), 8);
  EXPECT_EQ(share.pending_transfers(), 1u);
  share.set_enabled(false);
  EXPECT_EQ(share.pending_transfers(), 0u);
  EXPECT_EQ(desktop->handed_over, 1);

  desktop->copy_text("copied while off");
  share.set_enabled(true);
  settle();
  EXPECT_TRUE(peer.chunks().empty());
  desktop->copy_text("after");
  settle();
  EXPECT_EQ(peer.contents(), std::vector<ClipboardContent>{text("after")});
}

TEST_F(ClipboardShareTest, DisablingEndsAReadThatWaitsOnAStalledOwner) {
  ChunkRecorder peer;
  start_with_peer(peer);
  int before = desktop->read_count();
  {
    std::lock_guard l(desktop->mutex);
    desktop->stall_reads = true;
  }
  share.send_command(ClipboardCommand::check_now());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(desktop->mutex);
    return desktop->in_stalled_read;
  }));
  share.set_enabled(false);  // returns only once the worker has ended
  std::lock_guard l(desktop->mutex);
  EXPECT_EQ(desktop->reads, before + 1);
  EXPECT_TRUE(desktop->read_cancelled);
}

TEST_F(ClipboardShareTest, ChunksAreDroppedWhileDisabled) {
  ChunkRecorder peer;
  share.add_peer("target:a", peer.sink());
  send("target:a", 1, 0, bytes("ab"), 4);
  EXPECT_EQ(share.pending_transfers(), 0u);
}

TEST(ChunkBacklog, ANewTransferDropsTheUnsentChunksOfOlderOnes) {
  ChunkBacklog backlog;
  backlog.push({1, 0, 9, bytes("abc")});
  backlog.push({1, 0, 9, bytes("def")});
  EXPECT_EQ(backlog.pop()->data, bytes("abc"));
  backlog.push({2, 0, 2, bytes("xy")});
  EXPECT_EQ(backlog.size(), 1u);
  EXPECT_EQ(backlog.pop()->id, 2u);
  EXPECT_FALSE(backlog.pop().has_value());
}

}  // namespace
}  // namespace vendaro::input::clipboard
