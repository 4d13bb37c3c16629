#include "audio/endpoints/receiver_hub.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>

#include "unit/audio/helpers/stream_fixtures.h"
#include "unit/audio/helpers/tcp_pair.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::insert_stream;
using test::key_of;
using test::level_payload;
using test::sealed;
using test::tcp_pair;
using testing::LogCapture;

const net::SocketAddress FROM = *net::SocketAddress::parse("127.0.0.1:40000");

class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hub->make_decoder = [] { return AudioDecoder::without_opus(); };
    hub->hub_running.store(true);
    (*hub->running_receiver_ids.lock())->insert("rx-a");
    log.clear();
  }
  void TearDown() override {
    hub->hub_running.store(false);
    EXPECT_TRUE(hub->wait_stream_threads(3s));
  }
  bool push(std::vector<std::uint8_t> d) { return demux_datagram(*hub, d, FROM); }
  std::size_t stream_count() { return (*hub->streams.lock())->size(); }
  std::optional<InboundStreamEntry> entry(std::uint32_t id) {
    auto g = hub->streams.lock();
    auto it = (*g)->find(id);
    if (it == (*g)->end()) return std::nullopt;
    return it->second;
  }

  core::ManualClock clock;
  std::shared_ptr<HubShared> hub = std::make_shared<HubShared>(clock);
  LogCapture log{"vendaro_lib::audio::receiver"};
};

TEST_F(HubFixture, DroppedDatagramsTable) {
  const auto key = key_of(7);
  auto playout = insert_stream(*hub, 5, "rx-a", key);
  insert_stream(*hub, 6, "rx-a", key_of(8));
  const auto payload = level_payload(0.1f, 0.1f);
  const auto good = sealed(key, 5, 0, PayloadKind::PcmStereo, payload);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    bool logs_unauthenticated;
  };
  auto with = [&](std::size_t at, std::uint8_t b) {
    auto d = good;
    d[at] = b;
    return d;
  };
  auto header_only = std::vector<std::uint8_t>(good.begin(), good.begin() + 14);
  auto other_stream = good;
  other_stream[6] = 6;  // copied into stream 6, whose key and nonce differ
  const std::vector<Case> cases{
      {"13 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 13), false},
      {"bad magic", with(0, 'X'), false},
      {"version 2", with(4, 2), false},
      {"kind 3", with(5, 3), false},
      {"unknown stream", sealed(key, 99, 0, PayloadKind::PcmStereo, payload), false},
      {"header only", header_only, true},
      {"forged key", sealed(key_of(9), 5, 0, PayloadKind::PcmStereo, payload), true},
      {"kind changed", with(5, static_cast<std::uint8_t>(PayloadKind::PcmMono)), true},
      {"sequence changed", with(10, 1), true},
      {"tag flipped", with(good.size() - 1, good.back() ^ 1), true},
      {"other stream's id", other_stream, true},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_FALSE(push(c.datagram)) << c.name;
    EXPECT_EQ(log.contains("[RECEIVER] Dropping unauthenticated packet from 127.0.0.1:40000"),
              c.logs_unauthenticated)
        << c.name;
  }
  EXPECT_EQ(hub->packet_counter.load(), 0u) << "no dropped datagram is counted";
  EXPECT_EQ((*playout->lock())->queued_packets(), 0u);

  EXPECT_TRUE(push(good));
  EXPECT_EQ(hub->packet_counter.load(), 1u);
  EXPECT_TRUE(log.contains("[RECEIVER] Received packet #0"));
}

TEST_F(HubFixture, ReplayedLateAndDuplicateDatagramsDisturbNoOtherStream) {
  const auto key_a = key_of(1);
  const auto key_b = key_of(2);
  auto a = insert_stream(*hub, 1, "rx-a", key_a);
  auto b = insert_stream(*hub, 2, "rx-a", key_b);
  std::vector<std::vector<std::uint8_t>> sent_a;
  for (std::uint32_t s = 0; s < 6; ++s) {
    sent_a.push_back(sealed(key_a, 1, s, PayloadKind::PcmStereo, level_payload(0.1f, 0.1f)));
    ASSERT_TRUE(push(sent_a.back()));
    ASSERT_TRUE(push(sealed(key_b, 2, s, PayloadKind::PcmStereo, level_payload(0.2f, 0.2f))));
  }
  ASSERT_TRUE(push(sent_a[5]));  // a duplicate replaces its queued copy
  EXPECT_EQ((*a->lock())->queued_packets(), 6u);

  for (int i = 0; i < 4; ++i) {
    (void)(*a->lock())->pull_frame(clock.now());
    (void)(*b->lock())->pull_frame(clock.now());
  }
  // Replays of packets already played arrive behind the cursor.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(push(sent_a[i]));
  auto ca = (*a->lock())->take_counters();
  auto cb = (*b->lock())->take_counters();
  EXPECT_EQ(ca.late, 3u);
  EXPECT_EQ(cb.late, 0u);
  EXPECT_EQ(cb.lost, 0u);
  EXPECT_EQ((*b->lock())->queued_packets(), 2u);
  EXPECT_FLOAT_EQ((*b->lock())->pull_frame(clock.now())[10], 0.2f);
}

TEST_F(HubFixture, PoisonedTablesDropWithoutHarm) {
  const auto key = key_of(3);
  auto playout = insert_stream(*hub, 1, "rx-a", key);
  playout->poison();
  EXPECT_FALSE(push(sealed(key, 1, 0, PayloadKind::PcmStereo, level_payload(0.1f, 0.1f))));
  hub->streams.poison();
  EXPECT_FALSE(push(sealed(key, 1, 1, PayloadKind::PcmStereo, level_payload(0.1f, 0.1f))));
  auto [sender, receiver] = tcp_pair();
  admit_inbound_stream(hub, 9, key, std::move(receiver), "127.0.0.1:1", "rx-a");
  std::uint8_t b = 0;
  EXPECT_EQ(sender.read_some({&b, 1}).value_or(1), 0u) << "the refused stream's link is closed";
}

TEST(PeerIp, AddressPartOrTextUnchanged) {
  EXPECT_EQ(peer_ip_of("10.77.0.1:52000"), "10.77.0.1");
  EXPECT_EQ(peer_ip_of("[fe80::1]:45680"), "fe80::1");
  EXPECT_EQ(peer_ip_of("not an address"), "not an address");
}

TEST_F(HubFixture, AdmissionEntersTheStreamAndItsThreadReadsTheSender) {
  auto [sender, receiver] = tcp_pair();
  const auto key = key_of(4);
  admit_inbound_stream(hub, 11, key, std::move(receiver), "127.0.0.1:5000", "rx-a");
  auto e = entry(11);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->peer_ip, "127.0.0.1");
  EXPECT_EQ(e->destination_id, "rx-a");
  EXPECT_FALSE(e->sender_info);
  EXPECT_TRUE((*hub->reserved_stream_ids.lock())->contains(11));
  EXPECT_TRUE(log.contains("[RECEIVER] Inbound stream 11 → rx-a from 127.0.0.1:5000"));

  ASSERT_TRUE(send_sender_info(sender, key, SenderInfo{"tx-1", "Desk mic"}));
  ASSERT_TRUE(eventually([&] { return entry(11) && entry(11)->sender_info; }));
  EXPECT_EQ(entry(11)->sender_info->label, "Desk mic");
  EXPECT_TRUE(log.contains("[RECEIVER] Stream 11 is \"Desk mic\" (tx-1)"));

  // The peer drops the link mid-stream: the entry and its reserved id go.
  sender.close();
  ASSERT_TRUE(eventually([&] { return stream_count() == 0; }));
  EXPECT_FALSE((*hub->reserved_stream_ids.lock())->contains(11));
  EXPECT_TRUE(eventually([&] { return log.contains("[RECEIVER] Stream 11 closed"); }));
}

TEST_F(HubFixture, SenderThatSaysNothingStillPlays) {
  auto [sender, receiver] = tcp_pair();
  const auto key = key_of(5);
  admit_inbound_stream(hub, 12, key, std::move(receiver), "127.0.0.1:5001", "rx-a");
  ASSERT_TRUE(push(sealed(key, 12, 0, PayloadKind::PcmStereo, level_payload(0.1f, 0.1f))));
  ASSERT_TRUE(push(sealed(key, 12, 1, PayloadKind::PcmStereo, level_payload(0.1f, 0.1f))));
  EXPECT_TRUE((*entry(12)->playout->lock())->playing());
  // Past its identity read the thread watches the link; the stream stays without a sender.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(entry(12));
  EXPECT_FALSE(entry(12)->sender_info);
}

TEST_F(HubFixture, RefusalsCloseTheLink) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string destination;
    const char* log_text;
  };
  const std::vector<Case> cases{
      {"receiver stopped", [] {}, "rx-b", "[RECEIVER] Dropping stream 21: receiver stopped"},
      {"hub stopped", [this] { hub->hub_running.store(false); }, "rx-a",
       "[RECEIVER] Dropping stream 21: receiver stopped"},
  };
  for (const auto& c : cases) {
    log.clear();
    c.setup();
    auto [sender, receiver] = tcp_pair();
    admit_inbound_stream(hub, 21, key_of(1), std::move(receiver), "127.0.0.1:7", c.destination);
    std::uint8_t b = 0;
    EXPECT_EQ(sender.read_some({&b, 1}).value_or(1), 0u) << c.name;
    EXPECT_TRUE(log.contains(c.log_text)) << c.name;
    EXPECT_EQ(stream_count(), 0u) << c.name;
    hub->hub_running.store(true);
  }
}

TEST_F(HubFixture, SeventeenthStreamIsRefusedAndAPlaceFreesUp) {
  std::vector<net::TcpStream> senders;
  for (std::uint32_t i = 1; i <= MAX_INBOUND_STREAMS; ++i) {
    auto [sender, receiver] = tcp_pair();
    admit_inbound_stream(hub, i, key_of(1), std::move(receiver), "127.0.0.1:9", "rx-a");
    senders.push_back(std::move(sender));
  }
  ASSERT_EQ(stream_count(), MAX_INBOUND_STREAMS);
  auto [extra, extra_rx] = tcp_pair();
  admit_inbound_stream(hub, 100, key_of(1), std::move(extra_rx), "127.0.0.1:10", "rx-a");
  std::uint8_t b = 0;
  EXPECT_EQ(extra.read_some({&b, 1}).value_or(1), 0u);
  EXPECT_TRUE(log.contains("[RECEIVER] Too many streams; dropping one from 127.0.0.1:10"));
  EXPECT_EQ(stream_count(), MAX_INBOUND_STREAMS);
  EXPECT_FALSE(entry(100));

  senders[3].close();
  ASSERT_TRUE(eventually([&] { return stream_count() == MAX_INBOUND_STREAMS - 1; }));
  auto [next, next_rx] = tcp_pair();
  admit_inbound_stream(hub, 101, key_of(1), std::move(next_rx), "127.0.0.1:11", "rx-a");
  EXPECT_TRUE(entry(101));
}

TEST_F(HubFixture, ReplacingAnEntryStopsTheOldOneFirst) {
  auto [old_sender, old_rx] = tcp_pair();
  admit_inbound_stream(hub, 30, key_of(1), std::move(old_rx), "127.0.0.1:1", "rx-a");
  const auto old_flag = entry(30)->stop_flag;
  auto [new_sender, new_rx] = tcp_pair();
  admit_inbound_stream(hub, 30, key_of(2), std::move(new_rx), "127.0.0.1:2", "rx-a");
  EXPECT_TRUE(old_flag->load());
  ASSERT_TRUE(entry(30));
  EXPECT_NE(entry(30)->stop_flag, old_flag);
  EXPECT_EQ(entry(30)->session_key, key_of(2));

  // The old stream's thread may still read an identity; it must not land on the new entry,
  // and the old thread ends (closing its link) without removing the new one.
  ASSERT_TRUE(send_sender_info(old_sender, key_of(1), SenderInfo{"tx-old", "Old"}));
  ASSERT_TRUE(send_sender_info(new_sender, key_of(2), SenderInfo{"tx-new", "New"}));
  std::uint8_t b = 0;
  (void)old_sender.set_read_timeout(3s);
  EXPECT_EQ(old_sender.read_some({&b, 1}).value_or(1), 0u);
  old_sender.close();
  ASSERT_TRUE(eventually([&] { return entry(30) && entry(30)->sender_info; }));
  EXPECT_EQ(entry(30)->sender_info->id, "tx-new");
  EXPECT_TRUE((*hub->reserved_stream_ids.lock())->contains(30));
}

TEST_F(HubFixture, StoppedStreamEndsWithoutRemovingAnything) {
  auto [sender, receiver] = tcp_pair();
  admit_inbound_stream(hub, 40, key_of(1), std::move(receiver), "127.0.0.1:1", "rx-a");
  entry(40)->stop_flag->store(true);
  std::uint8_t b = 0;
  (void)sender.set_read_timeout(3s);
  EXPECT_EQ(sender.read_some({&b, 1}).value_or(1), 0u) << "the thread closes the link";
  EXPECT_TRUE(entry(40)) << "the stopper removes the entry, not the thread";
  EXPECT_FALSE(log.contains("[RECEIVER] Stream 40 closed"));
}

// A scripted socket: each receive takes the next result; the loop is stopped by `pause` or
// once the script runs out.
class ScriptedDemux : public HubFixture {
 protected:
  void run(std::deque<tl::expected<std::size_t, int>> script) {
    DemuxIo io;
    io.receive = [&](std::span<std::uint8_t>, net::SocketAddress& from) {
      from = FROM;
      auto next = script.front();
      script.pop_front();
      if (script.empty()) hub->hub_running.store(false);
      clock.advance(20ms);
      return next;
    };
    io.pause = [&](std::chrono::milliseconds d) {
      pauses.push_back(d);
      clock.advance(d);
    };
    run_udp_demux(*hub, io, 45678);
  }
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(ScriptedDemux, PersistentErrorPausesAndLogsOnceInAWhile) {
  std::deque<tl::expected<std::size_t, int>> script;
  for (int i = 0; i < 200; ++i) script.push_back(tl::unexpected(EBADF));
  run(script);
  EXPECT_EQ(pauses.size(), 200u);
  for (auto p : pauses) EXPECT_EQ(p, DEMUX_ERROR_PAUSE);
  // 200 errors over 200 × 70 ms of virtual time: one record, then one per 5 s.
  EXPECT_EQ(log.count_containing("[RECEIVER] UDP error: Bad file descriptor (os error 9)"), 3u);
  EXPECT_TRUE(log.contains("[RECEIVER] UDP demux started on 45678"));
  EXPECT_TRUE(log.contains("[RECEIVER] UDP demux stopped"));
}

TEST_F(ScriptedDemux, TimeOutsNeitherPauseNorLog) {
  std::deque<tl::expected<std::size_t, int>> script;
  for (int err : {EAGAIN, EWOULDBLOCK, EINTR, ETIMEDOUT}) script.push_back(tl::unexpected(err));
  run(script);
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(log.contains("[RECEIVER] UDP error"));
}

TEST_F(ScriptedDemux, AnotherErrorIsLoggedAtOnce) {
  run({tl::unexpected(ENOBUFS), tl::unexpected(ENOBUFS), tl::unexpected(ENOMEM), std::size_t{0},
       tl::unexpected(ENOMEM)});
  EXPECT_EQ(log.count_containing("[RECEIVER] UDP error: "), 3u)
      << "a new error, and one after a datagram";
  EXPECT_EQ(pauses.size(), 4u);
}

}  // namespace
}  // namespace vendaro::audio
