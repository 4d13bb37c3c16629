#include "audio/endpoints/receiver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cmath>
#include <limits>

#include "support/fake_host.h"
#include "unit/audio/helpers/stream_fixtures.h"
#include "unit/audio/helpers/tcp_pair.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using backend::FakeDeviceSpec;
using backend::FakeHost;
using test::eventually;
using test::level_payload;
using test::sealed;
using testing::LogCapture;

std::string json_of(const ReceiverStatus& s) {
  core::json::Writer w;
  s.serialize(w);
  return w.take();
}

ReceiverEndpointConfig config(std::string id, std::optional<std::string> device = std::nullopt,
                              float volume = 1.0f, std::string label = "R") {
  ReceiverEndpointConfig c;
  c.id = std::move(id);
  c.label = std::move(label);
  c.output_device_id = std::move(device);
  c.volume = volume;
  return c;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A receiver state on loopback with ports of the system's choice and a fake sound host.
class ReceiverFixture : public ::testing::Test {
 protected:
  ReceiverFixture() {
    FakeDeviceSpec speakers;
    speakers.name = "Speakers";
    speakers_ = host_.add_output(speakers);
    FakeDeviceSpec hdmi;
    hdmi.name = "HDMI";
    hdmi_ = host_.add_output(hdmi);
    host_.set_default_output(speakers_);
    ReceiverOptions o;
    o.udp_port = 0;
    o.handshake_port = 0;
    o.bind_ip = "127.0.0.1";
    o.host = &host_;
    o.make_decoder = [] { return AudioDecoder::without_opus(); };
    state_ = std::make_unique<ReceiverState>(adverts_, o);
    log_.clear();
  }

  std::vector<discovery::ReceiverAdvert> adverts() { return **adverts_->lock(); }
  ReceiverRecord& add(std::optional<std::string> device = std::nullopt) {
    state_->add_receiver(std::move(device));
    return const_cast<ReceiverRecord&>(state_->records().back());
  }
  ReceiverStatus status(std::size_t i) { return state_->endpoint_status(state_->records().at(i)); }
  // Another state's options: loopback, ports of the system's choice, the fake host.
  ReceiverOptions loopback_options() {
    ReceiverOptions o;
    o.udp_port = 0;
    o.handshake_port = 0;
    o.bind_ip = "127.0.0.1";
    o.host = &host_;
    return o;
  }

  // A sender made from the audio core: handshake, identity, then packets.
  struct Sender {
    SenderSession session;
    std::uint32_t next = 0;
  };
  Sender connect(const std::string& destination, std::optional<SenderInfo> info = std::nullopt) {
    auto s = sender_handshake("127.0.0.1", destination, state_->bound_handshake_port());
    if (!s) throw std::runtime_error(s.error().message);
    if (info) (void)send_sender_info(s->control_link, s->session_key, *info);
    return Sender{std::move(*s)};
  }
  void send_packets(Sender& s, int n, float left, float right) {
    auto udp = vendaro::testing::loopback_udp();
    const auto to = vendaro::testing::loopback_address(state_->bound_udp_port());
    for (int i = 0; i < n; ++i) {
      (void)udp.send_to(sealed(s.session.session_key, s.session.stream_id, s.next++,
                               PayloadKind::PcmStereo, level_payload(left, right)),
                        to);
    }
  }
  static bool link_closed(Sender& s, std::chrono::milliseconds limit = 3s) {
    (void)s.session.control_link.set_read_timeout(limit);
    std::uint8_t b = 0;
    auto r = s.session.control_link.read_some({&b, 1});
    return r && *r == 0;
  }

  FakeHost host_;
  backend::DevicePtr speakers_;
  backend::DevicePtr hdmi_;
  discovery::ReceiverAdvertListPtr adverts_ = std::make_shared<discovery::ReceiverAdvertList>();
  std::unique_ptr<ReceiverState> state_;
  LogCapture log_{"vendaro_lib::audio::receiver"};
};

TEST_F(ReceiverFixture, AddedReceiversAreNumberedByFreeLabel) {
  auto first = state_->add_receiver(std::nullopt);
  EXPECT_EQ(first.label, "Receiver 1");
  EXPECT_EQ(first.id.rfind("rx-", 0), 0u);
  EXPECT_EQ(json_of(first), R"({"id":")" + first.id +
                                R"(","label":"Receiver 1","output_device_id":null,)"
                                R"("auto_start":false,"volume":1.0,"running":false,)"
                                R"("inbound_sessions":0,"inbound_streams":[],"latency_ms":0})");
  auto second = state_->add_receiver(std::string(""));
  EXPECT_EQ(second.label, "Receiver 2");
  EXPECT_EQ(second.output_device_id, std::optional<std::string>(""));
  EXPECT_EQ(state_->add_receiver(std::string("output:HDMI")).label, "Receiver 3");
  auto renamed = config(second.id, std::string(""), 1.0f, "Kitchen");
  ASSERT_TRUE(state_->update_receiver(renamed));
  EXPECT_EQ(state_->add_receiver(std::nullopt).label, "Receiver 2");
  EXPECT_TRUE(adverts().empty()) << "adding publishes nothing";
}

TEST_F(ReceiverFixture, VolumeRuleOnUpdateAndOnReplace) {
  struct Case {
    float in;
    float out;
  };
  const std::vector<Case> cases{{2.0f, 1.5f},
                                {-1.0f, 0.0f},
                                {0.25f, 0.25f},
                                {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                                {std::numeric_limits<float>::infinity(), 1.0f},
                                {-std::numeric_limits<float>::infinity(), 1.0f}};
  const auto id = state_->add_receiver(std::nullopt).id;
  for (const auto& c : cases) {
    auto s = state_->update_receiver(config(id, std::nullopt, c.in));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->volume, c.out) << c.in;
  }
  std::vector<ReceiverEndpointConfig> replaced;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    replaced.push_back(config("rx-" + std::to_string(i), std::nullopt, cases[i].in));
  }
  // Replacing takes the configurations as they are; the route of a started one is made safe.
  state_->replace_receivers(replaced);
  ASSERT_EQ(state_->records().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const float kept = state_->records()[i].config.volume;
    EXPECT_TRUE(kept == cases[i].in || (std::isnan(kept) && std::isnan(cases[i].in)))
        << cases[i].in;
    EXPECT_FALSE(state_->records()[i].running);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& started = replaced[i].id;
    ASSERT_TRUE(state_->start_endpoint(started));
    EXPECT_EQ((**state_->hub()->routes.lock()).at(started).volume, cases[i].out) << cases[i].in;
    ASSERT_TRUE(state_->stop_endpoint(started));
  }
}

TEST_F(ReceiverFixture, UnknownIdsAndStateErrors) {
  EXPECT_EQ(state_->update_receiver(config("rx-x")).error(), "Unknown receiver: rx-x");
  EXPECT_EQ(state_->start_endpoint("rx-x").error(), "Unknown receiver: rx-x");
  EXPECT_EQ(state_->stop_endpoint("rx-x").error(), "Unknown receiver: rx-x");
  EXPECT_TRUE(state_->remove_receiver("rx-x"));
  const auto id = state_->add_receiver(std::nullopt).id;
  EXPECT_EQ(state_->stop_endpoint(id).error(), "Receiver is not running");
  ASSERT_TRUE(state_->start_endpoint(id));
  EXPECT_EQ(state_->start_endpoint(id).error(), "Receiver is already running");
  EXPECT_EQ(state_->records().size(), 1u);
}

TEST_F(ReceiverFixture, RunningReceiverKeepsItsDeviceButTakesLabelAndVolume) {
  const auto id = state_->add_receiver(std::nullopt).id;
  ASSERT_TRUE(state_->start_endpoint(id));
  EXPECT_EQ(state_->update_receiver(config(id, std::string("output:HDMI"))).error(),
            "Stop the receiver before changing its output device");
  EXPECT_EQ(state_->update_receiver(config(id, std::string("default"))).error(),
            "Stop the receiver before changing its output device")
      << "absent and \"default\" are different texts";
  auto changed = state_->update_receiver(config(id, std::nullopt, 0.5f, "Lounge"));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->running);
  EXPECT_EQ(adverts(), (std::vector<discovery::ReceiverAdvert>{{id, "Lounge"}}));
  EXPECT_EQ((**state_->hub()->routes.lock()).at(id).volume, 0.5f);
  ASSERT_TRUE(state_->update_receiver(config(id, std::nullopt, 0.5f, " \t ")));
  EXPECT_EQ(adverts(), (std::vector<discovery::ReceiverAdvert>{{id, id}}))
      << "a blank label is announced as the id";
}

TEST_F(ReceiverFixture, DefaultKeysShareOneMixerNamedDevicesTheirOwn) {
  const auto a = state_->add_receiver(std::nullopt).id;
  const auto b = state_->add_receiver(std::string("default")).id;
  const auto c = state_->add_receiver(std::string("")).id;
  const auto d = state_->add_receiver(std::string("output:HDMI")).id;
  for (const auto& id : {a, b, c, d}) ASSERT_TRUE(state_->start_endpoint(id)) << id;
  EXPECT_EQ(state_->mixer_count(), 2u);
  EXPECT_TRUE(state_->has_mixer("default"));
  EXPECT_TRUE(state_->has_mixer("output:HDMI"));
  auto open = host_.open_streams();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].device, "Speakers");
  EXPECT_EQ(open[1].device, "HDMI");

  ASSERT_TRUE(state_->stop_endpoint(a));
  ASSERT_TRUE(state_->stop_endpoint(c));
  EXPECT_TRUE(state_->has_mixer("default")) << "b still plays on the default device";
  ASSERT_TRUE(state_->stop_endpoint(b));
  EXPECT_FALSE(state_->has_mixer("default"));
  EXPECT_TRUE(log_.contains("[RECEIVER] Mixer stopped for default"));
  EXPECT_TRUE(state_->hub_running());
  ASSERT_TRUE(state_->remove_receiver(d));
  EXPECT_FALSE(state_->hub_running());
  EXPECT_TRUE(host_.open_streams().empty());
  EXPECT_EQ(state_->records().size(), 3u);
}

TEST_F(ReceiverFixture, HubStartAndStopPublishAndFreeThePorts) {
  const auto id = state_->add_receiver(std::nullopt).id;
  EXPECT_EQ(state_->hub_latency(), 0u);
  ASSERT_TRUE(state_->start_endpoint(id));
  EXPECT_TRUE(state_->hub_running());
  EXPECT_EQ(state_->hub_latency(), 20u);
  EXPECT_EQ(adverts(), (std::vector<discovery::ReceiverAdvert>{{id, "Receiver 1"}}));
  EXPECT_TRUE(log_.contains("[RECEIVER] Hub listening"));
  EXPECT_TRUE(log_.contains("[RECEIVER] Endpoint " + id + " (Receiver 1) started → default"));
  const auto udp = state_->bound_udp_port();
  const auto tcp = state_->bound_handshake_port();
  ASSERT_NE(udp, 0u);

  state_->stop_all();
  EXPECT_FALSE(state_->hub_running());
  EXPECT_EQ(state_->hub_latency(), 0u);
  EXPECT_TRUE(adverts().empty());
  EXPECT_TRUE(log_.contains("[RECEIVER] Stopping hub"));
  EXPECT_TRUE(log_.contains("[RECEIVER] Hub stopped"));
  EXPECT_TRUE(log_.contains("[RECEIVER] Endpoint " + id + " stopped"));
  // Both ports can be bound again at once.
  EXPECT_TRUE(test::can_bind(SOCK_DGRAM, udp));
  EXPECT_TRUE(test::can_bind(SOCK_STREAM, tcp));
}

TEST_F(ReceiverFixture, TakenUdpPortFailsTheStartAndALaterStartRetries) {
  auto held = std::make_unique<net::UdpSocket>(vendaro::testing::loopback_udp());
  const auto port = held->local_address()->port();
  LogCapture handshake_log("vendaro_lib::audio::crypto");
  ReceiverOptions o;
  o.udp_port = port;
  o.handshake_port = 0;
  o.bind_ip = "127.0.0.1";
  o.host = &host_;
  ReceiverState state(adverts_, o);
  const auto id = state.add_receiver(std::nullopt).id;
  auto started = state.start_endpoint(id);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to bind UDP port " + std::to_string(port) +
                                 ": Address already in use (os error 98). Is another copy of "
                                 "Vendaro running?");
  EXPECT_FALSE(state.hub_running());
  EXPECT_FALSE(state.records()[0].running);
  EXPECT_EQ(state.hub_latency(), 20u) << "a failed start leaves 20";
  EXPECT_EQ(state.mixer_count(), 0u);
  EXPECT_TRUE(host_.open_streams().empty());
  EXPECT_TRUE(handshake_log.contains("[HANDSHAKE] Listener stopped"))
      << "the listener thread was joined";

  held.reset();
  ASSERT_TRUE(state.start_endpoint(id));
  EXPECT_EQ(state.bound_udp_port(), port);
}

// A sender that keeps dialling while every start fails on the taken UDP port: a connection the
// short-lived listener accepted finishes its handshake after the start has given up.
TEST_F(ReceiverFixture, FailedStartsWhileASenderDialsLeaveNoHandshakeBehind) {
  auto held = std::make_unique<net::UdpSocket>(vendaro::testing::loopback_udp());
  std::uint16_t handshake_port = 0;
  {
    vendaro::testing::LoopbackListener probe;
    handshake_port = probe.port();
  }
  ReceiverOptions o = loopback_options();
  o.udp_port = held->local_address()->port();
  o.handshake_port = handshake_port;
  o.handshake_timeouts.io = 100ms;
  const std::size_t before = thread_count();
  {
    ReceiverState state(adverts_, o);
    const auto id = state.add_receiver(std::nullopt).id;
    std::atomic<bool> dialling{true};
    std::thread dialler([&] {
      std::vector<net::TcpStream> open;
      while (dialling.load()) {
        auto to = vendaro::testing::loopback_address(handshake_port);
        if (auto c = net::TcpStream::connect(to, 20ms)) open.push_back(std::move(*c));
        if (open.size() > 64) open.erase(open.begin());
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int i = 0; i < 40; ++i) {
      auto started = state.start_endpoint(id);
      ASSERT_FALSE(started);
      EXPECT_NE(started.error().find("Failed to bind UDP port"), std::string::npos);
      std::this_thread::sleep_for(5ms);
    }
    dialling.store(false);
    dialler.join();
    EXPECT_FALSE(state.hub_running());
  }
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }));
}

TEST_F(ReceiverFixture, OutputFailureLeavesTheReceiverStoppedAndTheHubDown) {
  const auto ok = state_->add_receiver(std::nullopt).id;
  const auto bad = state_->add_receiver(std::string("output:Gone")).id;
  auto failed = state_->start_endpoint(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Device not found: Gone");
  EXPECT_FALSE(state_->hub_running()) << "no receiver runs, so the hub stops again";

  ASSERT_TRUE(state_->start_endpoint(ok));
  EXPECT_EQ(state_->start_endpoint(bad).error(), "Device not found: Gone");
  EXPECT_TRUE(state_->hub_running()) << "another receiver runs";
  EXPECT_FALSE((**state_->hub()->routes.lock()).contains(bad));
  EXPECT_FALSE((**state_->hub()->running_receiver_ids.lock()).contains(bad));
  EXPECT_EQ(adverts().size(), 1u);
}

TEST_F(ReceiverFixture, StreamFromHandshakeToSpeaker) {
  const auto id = state_->add_receiver(std::nullopt).id;
  ASSERT_TRUE(state_->update_receiver(config(id, std::nullopt, 0.5f, "Lounge")));
  ASSERT_TRUE(state_->start_endpoint(id));
  auto tx = connect(id, SenderInfo{"tx-1", "Desk"});
  ASSERT_TRUE(eventually([&] {
    auto s = status(0);
    return s.inbound_sessions == 1 && s.inbound_streams.at(0).sender_label.has_value();
  }));
  EXPECT_TRUE(log_.contains("[RECEIVER] Inbound stream " + std::to_string(tx.session.stream_id) +
                            " → " + id + " from 127.0.0.1:"));
  EXPECT_EQ(status(0).latency_ms, 0u) << "still buffering";

  send_packets(tx, 20, 0.8f, -0.4f);
  ASSERT_TRUE(eventually([&] { return state_->hub()->packet_counter.load() == 20; }));
  auto s = status(0);
  // Two packets of 10 ms on an even arrival; more where this machine delayed some of them.
  const auto latency = s.latency_ms;
  EXPECT_GE(latency, 20u);
  EXPECT_EQ(latency % 10, 0u);
  EXPECT_EQ(state_->total_stream_count(), 1u);
  EXPECT_EQ(json_of(s).substr(json_of(s).find("\"inbound_sessions\"")),
            R"("inbound_sessions":1,"inbound_streams":[{"peer_ip":"127.0.0.1",)"
            R"("sender_id":"tx-1","sender_label":"Desk"}],"latency_ms":)" +
                std::to_string(latency) + "}");

  host_.render(speakers_, PACKET_FRAMES);
  auto out = host_.render(speakers_, PACKET_FRAMES);
  EXPECT_FLOAT_EQ(out[200], 0.4f);
  EXPECT_FLOAT_EQ(out[201], -0.2f);
  EXPECT_GE(state_->hub_latency(), 20u);

  // A new volume is heard at the next mix step.
  ASSERT_TRUE(state_->update_receiver(config(id, std::nullopt, 1.0f, "Lounge")));
  out = host_.render(speakers_, PACKET_FRAMES);
  EXPECT_FLOAT_EQ(out[200], 0.8f);
}

TEST_F(ReceiverFixture, StreamsAreListedByAddressThenLabelNoneFirst) {
  const auto id = state_->add_receiver(std::nullopt).id;
  ASSERT_TRUE(state_->start_endpoint(id));
  auto b = connect(id, SenderInfo{"tx-b", "B"});
  auto quiet = connect(id);
  auto a = connect(id, SenderInfo{"tx-a", "A"});
  ASSERT_TRUE(eventually([&] {
    auto s = status(0);
    return s.inbound_sessions == 3 &&
           std::count_if(s.inbound_streams.begin(), s.inbound_streams.end(),
                         [](const auto& x) { return x.sender_label.has_value(); }) == 2;
  }));
  auto list = status(0).inbound_streams;
  EXPECT_EQ(list[0].sender_label, std::nullopt);
  EXPECT_EQ(list[0].sender_id, std::nullopt);
  EXPECT_EQ(list[1].sender_label, "A");
  EXPECT_EQ(list[2].sender_label, "B");

  std::vector<InboundStream> mixed{{"10.0.0.2", "x", "a"},
                                   {"10.0.0.10", "y", "b"},
                                   {"10.0.0.10", std::nullopt, std::nullopt},
                                   {"10.0.0.2", "z", ""}};
  sort_inbound_streams(mixed);
  EXPECT_EQ(mixed[0].peer_ip, "10.0.0.10");
  EXPECT_EQ(mixed[0].sender_label, std::nullopt);
  EXPECT_EQ(mixed[1].sender_label, "b");
  EXPECT_EQ(mixed[2].sender_label, "");
  EXPECT_EQ(mixed[3].sender_label, "a");
}

TEST_F(ReceiverFixture, SeventeenthHandshakeIsRefusedOthersPlayOn) {
  const auto id = state_->add_receiver(std::nullopt).id;
  ASSERT_TRUE(state_->start_endpoint(id));
  std::vector<Sender> senders;
  for (std::size_t i = 0; i < MAX_INBOUND_STREAMS; ++i) senders.push_back(connect(id));
  ASSERT_TRUE(eventually([&] { return state_->total_stream_count() == MAX_INBOUND_STREAMS; }));
  auto extra = connect(id);
  EXPECT_TRUE(link_closed(extra));
  EXPECT_TRUE(log_.contains("[RECEIVER] Too many streams; dropping one from 127.0.0.1:"));
  EXPECT_EQ(state_->total_stream_count(), MAX_INBOUND_STREAMS);
  send_packets(senders[0], 3, 0.1f, 0.1f);
  ASSERT_TRUE(eventually([&] { return state_->hub()->packet_counter.load() == 3; }));
}

TEST_F(ReceiverFixture, StoppingTheReceiverClosesItsSendersLinks) {
  const auto a = state_->add_receiver(std::nullopt).id;
  const auto b = state_->add_receiver(std::string("output:HDMI")).id;
  ASSERT_TRUE(state_->start_endpoint(a));
  ASSERT_TRUE(state_->start_endpoint(b));
  auto to_a = connect(a, SenderInfo{"tx-a", "A"});
  auto to_b = connect(b, SenderInfo{"tx-b", "B"});
  ASSERT_TRUE(eventually([&] { return state_->total_stream_count() == 2; }));
  ASSERT_TRUE(eventually([&] { return status(0).inbound_streams.at(0).sender_label.has_value(); }));

  ASSERT_TRUE(state_->stop_endpoint(a));
  EXPECT_EQ(status(0).inbound_sessions, 0u);
  EXPECT_TRUE(link_closed(to_a));
  const auto reserved = **state_->hub()->reserved_stream_ids.lock();
  EXPECT_EQ(reserved, std::set<std::uint32_t>{to_b.session.stream_id});

  // Its later datagrams are dropped without a record; the other receiver's still count.
  log_.clear();
  send_packets(to_a, 5, 0.1f, 0.1f);
  send_packets(to_b, 2, 0.1f, 0.1f);
  ASSERT_TRUE(eventually([&] { return state_->hub()->packet_counter.load() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state_->hub()->packet_counter.load(), 2u);
  EXPECT_FALSE(log_.contains("Dropping unauthenticated"));

  // A handshake for the stopped receiver is refused as not available.
  auto refused = sender_handshake("127.0.0.1", a, state_->bound_handshake_port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "That receiver is not available on the remote device (is it started?).");
  EXPECT_FALSE(refused.error().fatal);
}

TEST_F(ReceiverFixture, PeerDroppingItsLinkEndsOnlyItsStream) {
  const auto id = state_->add_receiver(std::nullopt).id;
  ASSERT_TRUE(state_->start_endpoint(id));
  auto keep = connect(id, SenderInfo{"tx-keep", "Keep"});
  auto drop = connect(id, SenderInfo{"tx-drop", "Drop"});
  ASSERT_TRUE(eventually([&] { return state_->total_stream_count() == 2; }));
  send_packets(keep, 10, 0.3f, 0.3f);
  send_packets(drop, 10, 0.3f, 0.3f);
  ASSERT_TRUE(eventually([&] { return state_->hub()->packet_counter.load() == 20; }));
  drop.session.control_link.close();
  ASSERT_TRUE(eventually([&] { return state_->total_stream_count() == 1; }));
  EXPECT_TRUE(eventually([&] {
    return log_.contains("[RECEIVER] Stream " + std::to_string(drop.session.stream_id) + " closed");
  }));
  host_.render(speakers_, PACKET_FRAMES);
  auto out = host_.render(speakers_, PACKET_FRAMES);
  EXPECT_FLOAT_EQ(out[100], 0.3f) << "only the stream still linked is mixed";
  EXPECT_EQ(status(0).inbound_streams.at(0).sender_id, "tx-keep");
}

// Streams admitted and closed one after another: the ended stream threads are joined as new
// ones arrive, so the hub holds no more threads than it has live streams.
TEST_F(ReceiverFixture, EndedStreamThreadsAreJoinedAsNewStreamsArrive) {
  const auto id = state_->add_receiver(std::nullopt).id;
  ASSERT_TRUE(state_->start_endpoint(id));
  for (int i = 0; i < 200; ++i) {
    auto s = sender_handshake("127.0.0.1", id, state_->bound_handshake_port());
    ASSERT_TRUE(s) << s.error().message;
    s->control_link.close();
    ASSERT_TRUE(eventually([&] { return state_->total_stream_count() == 0; })) << i;
  }
  EXPECT_LE(state_->hub()->stream_threads.size(), MAX_INBOUND_STREAMS);
}

TEST_F(ReceiverFixture, SilentConnectionEndsItsHandshakeOnly) {
  ReceiverOptions o = loopback_options();
  o.handshake_timeouts.io = 300ms;
  ReceiverState state(adverts_, o);
  const auto id = state.add_receiver(std::nullopt).id;
  ASSERT_TRUE(state.start_endpoint(id));
  LogCapture handshake_log("vendaro_lib::audio::crypto");
  auto mute = test::connect_loopback(state.bound_handshake_port());
  auto ok = sender_handshake("127.0.0.1", id, state.bound_handshake_port());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(eventually([&] { return handshake_log.contains("Handshake read failed"); }));
  std::uint8_t b = 0;
  (void)mute.set_read_timeout(2s);
  EXPECT_EQ(mute.read_some({&b, 1}).value_or(1), 0u) << "the silent connection was closed";
  EXPECT_EQ(state.total_stream_count(), 1u);
}

TEST_F(ReceiverFixture, GoingAwayWithStreamsRunningLeavesNoThreadBehind) {
  ReceiverOptions o = loopback_options();
  o.make_decoder = [] { return AudioDecoder::without_opus(); };
  const std::size_t before = thread_count();
  std::vector<SenderSession> streams;
  net::TcpStream mute;
  {
    ReceiverState state(adverts_, o);
    const auto id = state.add_receiver(std::nullopt).id;
    ASSERT_TRUE(state.start_endpoint(id));
    for (int i = 0; i < 3; ++i) {
      auto s = sender_handshake("127.0.0.1", id, state.bound_handshake_port());
      ASSERT_TRUE(s) << s.error().message;
      streams.push_back(std::move(*s));
    }
    ASSERT_TRUE(eventually([&] { return state.total_stream_count() == 3; }));
    // A handshake still waiting for its hello when the state goes.
    mute = test::connect_loopback(state.bound_handshake_port());
    ASSERT_GT(thread_count(), before);
  }
  EXPECT_EQ(thread_count(), before);
}

TEST_F(ReceiverFixture, ADribblingHandshakeLosesItsSlotAtTheDeadline) {
  ReceiverOptions o = loopback_options();
  o.handshake_timeouts.io = 2s;
  o.handshake_timeouts.whole = 400ms;
  ReceiverState state(adverts_, o);
  const auto id = state.add_receiver(std::nullopt).id;
  ASSERT_TRUE(state.start_endpoint(id));
  LogCapture handshake_log("vendaro_lib::audio::crypto");
  auto dribbler = test::connect_loopback(state.bound_handshake_port());
  // One byte well within each read's time-out, never a whole hello.
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    const std::uint8_t b = 'V';
    closed = !dribbler.write_all({&b, 1});
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(eventually([&] { return handshake_log.contains("Handshake read failed"); }));
  std::uint8_t b = 0;
  dribbler.set_read_timeout(2s);
  EXPECT_EQ(dribbler.read_some({&b, 1}).value_or(0), 0u) << "the connection was closed";
}

}  // namespace
}  // namespace vendaro::audio
