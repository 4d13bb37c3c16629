#include "input/receive/receiver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "net/address.h"
#include "net/tcp.h"
#include "support/wait.h"
#include "unit/helpers/log_capture.h"
#include "unit/input/helpers/receiver_fixture.h"

namespace vendaro::input {
namespace {

using M = InputMessage;
using test::ReceiverRig;
using test::trusting;
using Lines = std::vector<std::string>;

const std::string FP_A = "0123456789ABCDEF";
const std::string FP_B = "FEDCBA9876543210";

TEST(HostSessions, ATrustedHostIsRecognisedIgnoringCaseAndInjectsOnceInControl) {
  ReceiverRig rig(trusting({{FP_A, "Laptop"}}));
  auto a = rig.session("Laptop", "0123456789abcdef");
  ASSERT_TRUE(a->open());
  EXPECT_EQ(a.log->take(), std::vector<M>{M::PairingAccepted{}});
  EXPECT_EQ(rig.clipboard->peers.count("host:" + std::to_string(a->id())), 1u);

  EXPECT_TRUE(a->handle(M::Key{30, true}));  // not in control yet: dropped
  EXPECT_TRUE(a->handle(M::TakeControl{}));
  EXPECT_TRUE(a->handle(M::Key{30, true}));
  EXPECT_TRUE(a->handle(M::PointerMotion{1.5f, -2}));
  EXPECT_TRUE(a->handle(M::Scroll{0, 120}));
  EXPECT_TRUE(a->handle(M::MouseButton{272, true}));
  EXPECT_TRUE(a->handle(M::Text{"hi"}));
  EXPECT_TRUE(a->handle(M::ClipboardChunk{7, 0, 2, {'h', 'i'}}));
  EXPECT_TRUE(a->handle(M::Ping{}));
  EXPECT_EQ(rig.injected->take(), (Lines{"take control", "key 30 down", "motion 1.5 -2",
                                         "scroll 0 120", "button 272 down", "text hi"}));
  EXPECT_EQ(rig.clipboard->chunks, (std::vector<std::string>{"host:" + std::to_string(a->id())}));
  EXPECT_EQ(a.log->take(), std::vector<M>{M::Pong{}});
  EXPECT_NE(rig.status().find(R"("controlling":true)"), std::string::npos);
}

TEST(HostSessions, AStrangerInjectsNothingButGetsPongsAndWaitsForADecision) {
  ReceiverRig rig(trusting({}));
  auto s = rig.session("Stranger", FP_B, 424242);
  ASSERT_TRUE(s->open());
  EXPECT_EQ(s.log->take(), std::vector<M>{M::PairingPending{424242}});
  for (const M& m : {M(M::TakeControl{}), M(M::Key{30, true}), M(M::PointerMotion{5, 5}),
                     M(M::Text{"x"}), M(M::ClipboardChunk{1, 0, 1, {'x'}}), M(M::Ping{})}) {
    EXPECT_TRUE(s->handle(m));
  }
  EXPECT_TRUE(rig.injected->take().empty());
  EXPECT_TRUE(rig.clipboard->chunks.empty());
  EXPECT_TRUE(rig.clipboard->peers.empty());
  EXPECT_EQ(s.log->take(), std::vector<M>{M::Pong{}});
  std::string id = std::to_string(s->id());
  std::string status = rig.status();
  EXPECT_NE(status.find(R"("hosts":[{"name":"Stranger","fingerprint":")" + FP_B +
                        R"(","controlling":false,"code":424242}])"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("pending":[{"id":)" + id + R"(,"name":"Stranger","fingerprint":")" +
                        FP_B + R"(","code":424242}])"),
            std::string::npos)
      << status;
}

TEST(HostSessions, ApprovalTrustsTheHostInTheSameConnectionReplacingAnOlderEntry) {
  ReceiverRig rig(trusting({{FP_B, "Old name"}, {FP_A, "Laptop"}}));
  testing::LogCapture logs("vendaro_lib::input::receiver");
  auto s = rig.session("Stranger", "fedcba9876543210");
  // Stored upper case, so this one is trusted already; use a new key instead.
  auto t = rig.session("New", "AAAABBBBCCCCDDDD", 7);
  ASSERT_TRUE(t->open());
  t.log->take();
  ASSERT_TRUE(rig.receiver->decide_pairing(t->id(), false));
  ASSERT_TRUE(rig.receiver->decide_pairing(t->id(), true));  // a later decision replaces
  EXPECT_EQ(rig.status().find(R"("pending":[])") != std::string::npos, true);
  EXPECT_TRUE(t->handle(M::Ping{}));
  EXPECT_EQ(t.log->take(), (std::vector<M>{M::Pong{}, M::PairingAccepted{}}));
  EXPECT_TRUE(t->trusted());
  EXPECT_EQ(logs.count("[INPUT] Paired with New"), 1u);
  auto stored = rig.store->snapshot().trusted_hosts;
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.back(), (TrustedHost{"AAAABBBBCCCCDDDD", "New"}));
  auto on_disk = InputSettings::load(rig.dir.path()).trusted_hosts;
  EXPECT_EQ(on_disk, stored);
  EXPECT_EQ(rig.receiver->decide_pairing(t->id(), true).error(), "That pairing request is gone");

  EXPECT_TRUE(t->handle(M::TakeControl{}));
  EXPECT_TRUE(t->handle(M::Key{2, true}));
  EXPECT_EQ(rig.injected->take(), (Lines{"take control", "key 2 down"}));
  (void)s;
}

TEST(HostSessions, DeclineAndTimeOutEndTheConnection) {
  ReceiverRig rig(trusting({}));
  auto d = rig.session("D", FP_A);
  ASSERT_TRUE(d->open());
  ASSERT_TRUE(rig.receiver->decide_pairing(d->id(), false));
  EXPECT_FALSE(d->handle(M::Ping{}));
  EXPECT_EQ(d.log->take(),
            (std::vector<M>{M::PairingPending{123456}, M::Pong{}, M::PairingDeclined{}}));

  auto w = rig.session("W", FP_B);
  ASSERT_TRUE(w->open());
  w.log->take();
  rig.clock.advance(PAIRING_TIMEOUT);
  EXPECT_TRUE(w->handle(M::TakeControl{}));  // exactly 120 s still waits
  rig.clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(w->handle(M::TakeControl{}));
  EXPECT_EQ(w.log->take(), std::vector<M>{M::PairingDeclined{}});
  EXPECT_TRUE(rig.store->snapshot().trusted_hosts.empty());
  EXPECT_EQ(rig.receiver->decide_pairing(999, true).error(), "That pairing request is gone");
}

TEST(HostSessions, AFourthStrangerIsTurnedAwayWhileThreeWait) {
  ReceiverRig rig(trusting({}));
  testing::LogCapture logs("vendaro_lib::input::receiver");
  std::vector<ReceiverRig::Session> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(rig.session("S" + std::to_string(i), FP_A));
    ASSERT_TRUE(waiting.back()->open());
  }
  auto fourth = rig.session("Fourth", FP_B);
  EXPECT_FALSE(fourth->open());
  EXPECT_EQ(fourth.log->take(), std::vector<M>{M::PairingDeclined{}});
  EXPECT_EQ(logs.count("[INPUT] Too many pairing requests; turning away Fourth"), 1u);
  fourth->close();
  // The three stay, and a place freed lets the next one in.
  for (auto& s : waiting) EXPECT_TRUE(s->handle(M::Ping{}));
  waiting.front()->close();
  auto next = rig.session("Next", FP_B);
  EXPECT_TRUE(next->open());
}

TEST(HostSessions, TakingControlReleasesWhatThePreviousHostHeldAndIgnoresIt) {
  ReceiverRig rig(trusting({{FP_A, "A"}, {FP_B, "B"}}));
  auto a = rig.session("A", FP_A);
  auto b = rig.session("B", FP_B);
  ASSERT_TRUE(a->open());
  ASSERT_TRUE(b->open());
  a->handle(M::TakeControl{});
  a->handle(M::Key{42, true});
  a->handle(M::Key{30, true});
  a->handle(M::MouseButton{272, true});
  rig.injected->take();
  b->handle(M::TakeControl{});
  a->handle(M::Key{30, false});
  b->handle(M::Key{31, true});
  a->handle(M::TakeControl{});  // A again: B's key goes up first
  EXPECT_EQ(rig.injected->take(),
            (Lines{"button 272 up", "key 30 up", "key 42 up", "released all", "take control",
                   "key 31 down", "key 31 up", "released all", "take control"}));
  // A repeated take from the controller releases nothing.
  a->handle(M::TakeControl{});
  EXPECT_EQ(rig.injected->take(), (Lines{"take control"}));
  // Release from a host that does not control changes nothing but asks for a clipboard look.
  int checks = rig.clipboard->checks;
  b->handle(M::ReleaseControl{});
  EXPECT_EQ(rig.clipboard->checks, checks + 1);
  a->handle(M::Key{5, true});
  EXPECT_EQ(rig.injected->take(), (Lines{"key 5 down"}));
}

// Trusted host A in control, holding left Shift.
ReceiverRig::Session holding_shift(ReceiverRig& rig) {
  auto a = rig.session("A", FP_A);
  EXPECT_TRUE(a->open());
  a->handle(M::TakeControl{});
  a->handle(M::Key{42, true});
  rig.injected->take();
  return a;
}

TEST(HostSessions, AHostThatGoesLetsGoOfWhatItHeld) {
  ReceiverRig rig(trusting({{FP_A, "A"}}));
  auto a = holding_shift(rig);
  a->close();
  EXPECT_EQ(rig.injected->take(), (Lines{"key 42 up", "released all"}));
  EXPECT_TRUE(a.log->closed);
  EXPECT_TRUE(rig.clipboard->peers.empty());
  EXPECT_NE(rig.status().find(R"("hosts":[])"), std::string::npos);
}

TEST(HostSessions, TakingControlBackReleasesAndTellsOnlyTheController) {
  ReceiverRig rig(trusting({{FP_A, "A"}, {FP_B, "B"}}));
  EXPECT_EQ(rig.receiver->take_back_control().error(), "No device is controlling this one");
  auto a = rig.session("A", FP_A);
  auto b = rig.session("B", FP_B);
  ASSERT_TRUE(a->open());
  ASSERT_TRUE(b->open());
  a.log->take();
  b.log->take();
  a->handle(M::TakeControl{});
  a->handle(M::MouseButton{273, true});
  rig.injected->take();
  EXPECT_TRUE(rig.receiver->take_back_control());
  EXPECT_EQ(rig.injected->take(), (Lines{"button 273 up", "released all"}));
  EXPECT_EQ(a.log->take(), std::vector<M>{M::ControlTakenBack{}});
  EXPECT_TRUE(b.log->take().empty());
  a->handle(M::Key{3, true});
  EXPECT_TRUE(rig.injected->take().empty());
  EXPECT_EQ(rig.receiver->take_back_control().error(), "No device is controlling this one");
  // The notice that cannot be sent is the answer; control is released all the same.
  a->handle(M::TakeControl{});
  a.log->closed = true;
  EXPECT_EQ(rig.receiver->take_back_control().error(), "Send: closed");
  EXPECT_EQ(rig.receiver->take_back_control().error(), "No device is controlling this one");
}

TEST(HostSessions, InjectionFailuresAreLoggedAndTheLinkGoesOn) {
  ReceiverRig rig(trusting({{FP_A, "A"}}));
  testing::LogCapture logs("vendaro_lib::input::receiver");
  rig.receiver->reset_injector();
  // The replacement fails every call.
  rig.receiver.reset();
  ReceiverOptions o;
  auto log = std::make_shared<test::InjectionLog>();
  o.injector_factory = [log](std::optional<std::string>,
                             PersistRestoreToken) -> tl::expected<InjectorPtr, std::string> {
    auto f = std::make_unique<test::FakeInjector>(log);
    f->fail_with = "XTest refused";
    return f;
  };
  o.bind_address = "127.0.0.1";
  o.port = 0;
  InputReceiver r(rig.identity, "Desk", rig.store, rig.clipboard, rig.advert_sink(), o);
  r.wait_for_injector(std::chrono::seconds(5));
  auto a =
      r.make_session("A", FP_A, 1, [](const M&) -> tl::expected<void, std::string> { return {}; });
  ASSERT_TRUE(a->open());
  a->handle(M::TakeControl{});
  EXPECT_TRUE(a->handle(M::Key{30, true}));
  EXPECT_TRUE(a->handle(M::Key{31, true}));
  EXPECT_EQ(logs.count("[INPUT] Injection failed: XTest refused"), 2u);
}

TEST(Receiver, ResetAndStopReleaseWhatIsHeldBeforeTheyReturn) {
  ReceiverRig rig(trusting({{FP_A, "A"}}));
  auto a = holding_shift(rig);
  rig.receiver->reset_injector();
  EXPECT_EQ(rig.injected->take(), (Lines{"key 42 up", "released all", "dropped"}));
  rig.receiver->wait_for_injector(std::chrono::seconds(5));
  a->handle(M::Key{42, false});  // a stray for the new back end
  a->handle(M::Key{30, true});
  EXPECT_EQ(rig.injected->take(), (Lines{"key 30 down"}));
  rig.receiver->stop();
  EXPECT_EQ(rig.injected->take(), (Lines{"key 30 up", "released all"}));
  a->handle(M::Key{31, true});
  EXPECT_TRUE(rig.injected->take().empty());
}

TEST(Receiver, InjectorFailureIsKeptAndAdvertisedAsANeed) {
  ReceiverRig rig(trusting({}));
  rig.receiver.reset();
  ReceiverOptions o;
  o.bind_address = "127.0.0.1";
  o.port = 0;
  o.injector_factory = [](std::optional<std::string>,
                          PersistRestoreToken) -> tl::expected<InjectorPtr, std::string> {
    return tl::unexpected(std::string("No X display (DISPLAY is not set)"));
  };
  testing::LogCapture logs("vendaro_lib::input::receiver");
  InputReceiver r(rig.identity, "Desk", rig.store, rig.clipboard, rig.advert_sink(), o);
  r.start();
  r.wait_for_injector(std::chrono::seconds(5));
  // Starting and waiting may each try once: the first try can end before the wait begins.
  EXPECT_GE(logs.count("[INPUT] No X display (DISPLAY is not set)"), 1u);
  core::json::Writer w;
  r.write_status(w, true);
  EXPECT_NE(w.str().find(R"x("backend":null,"backend_error":"No X display (DISPLAY is not set)",)x"
                         R"x("backend_starting":false)x"),
            std::string::npos)
      << w.str();
  // The listener publishes once a second.
  std::optional<InputAdvertRecord> advert;
  for (int i = 0; i < 60 && !(advert && advert->needs == std::vector<std::string>{"input"}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    advert = **rig.advert->lock();
  }
  ASSERT_TRUE(advert);
  EXPECT_EQ(advert->fingerprint, rig.identity.fingerprint());
  EXPECT_EQ(advert->needs, std::vector<std::string>{"input"});
  r.stop();
  EXPECT_FALSE(**rig.advert->lock());
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Receiver, LeavesNoThreadBehindWhenItGoes) {
  ReceiverRig rig(trusting({}));
  rig.receiver.reset();
  const std::size_t before = thread_count();
  {
    ReceiverOptions o;
    o.bind_address = "127.0.0.1";
    o.port = 0;
    o.injector_factory = [](std::optional<std::string>,
                            PersistRestoreToken) -> tl::expected<InjectorPtr, std::string> {
      // Still opening when the receiver goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return tl::unexpected(std::string("No X display (DISPLAY is not set)"));
    };
    InputReceiver r(rig.identity, "Desk", rig.store, rig.clipboard, rig.advert_sink(), o);
    r.start();
    // Connections that hang up before the handshake: each still had a host thread.
    for (int i = 0; i < 3; ++i) {
      auto c = net::TcpStream::connect(
          *net::SocketAddress::parse("127.0.0.1:" + std::to_string(r.port())),
          std::chrono::seconds(2));
      ASSERT_TRUE(c);
    }
    EXPECT_GT(thread_count(), before);
  }
  EXPECT_EQ(thread_count(), before);
}

// Peers that connect and say nothing: the receiver goes at once, not after their handshake's
// time-outs.
TEST(Receiver, GoingEndsHandshakesInProgressAtOnce) {
  ReceiverRig rig(trusting({}));
  rig.receiver.reset();
  const std::size_t before = thread_count();
  ReceiverOptions o;
  o.bind_address = "127.0.0.1";
  o.port = 0;
  o.injector_factory = test::fake_injector_factory(rig.injected);
  o.link = test::quick_options();
  o.link.handshake_timeout = std::chrono::seconds(60);
  auto r = std::make_unique<InputReceiver>(rig.identity, "Desk", rig.store, rig.clipboard,
                                           rig.advert_sink(), o);
  r->start();
  r->wait_for_injector(std::chrono::seconds(5));
  std::vector<net::TcpStream> silent;
  for (int i = 0; i < 2; ++i) {
    auto c = net::TcpStream::connect(
        *net::SocketAddress::parse("127.0.0.1:" + std::to_string(r->port())),
        std::chrono::seconds(2));
    ASSERT_TRUE(c);
    silent.push_back(std::move(*c));
  }
  // Both are in their handshake: each has its host thread.
  ASSERT_TRUE(
      testing::eventually([&] { return thread_count() >= before + 3; }, std::chrono::seconds(10)));
  const auto started = std::chrono::steady_clock::now();
  r.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(Receiver, ThreadsThatCannotStartLeaveNothingClaimedRunning) {
  ReceiverRig rig(trusting({}));
  rig.receiver.reset();
  ReceiverOptions o;
  o.bind_address = "127.0.0.1";
  o.port = 0;
  o.start_thread = [](const char*,
                      std::function<void()>) -> tl::expected<std::thread, std::string> {
    return tl::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
  };
  InputReceiver r(rig.identity, "Desk", rig.store, rig.clipboard, rig.advert_sink(), o);
  r.start();
  core::json::Writer w;
  r.write_status(w, true);
  EXPECT_EQ(w.str(),
            R"x({"enabled":true,"listening":false,"listen_error":"Can't start the input-listener )x"
            R"x(thread: Resource temporarily unavailable (os error 11)","backend":null,)x"
            R"x("backend_error":"Can't start the input-injector thread: Resource temporarily )x"
            R"x(unavailable (os error 11)","backend_starting":false,"hosts":[],"pending":[]})x");
  EXPECT_FALSE(**rig.advert->lock());
}

// ---- over real links on loopback ----

struct LinkedReceiver : ::testing::Test {
  ReceiverRig rig{trusting({})};
  LinkOptions opts = test::quick_options();
  void SetUp() override {
    rig.receiver->start();
    ASSERT_TRUE(rig.receiver->running());
    opts.port = rig.receiver->port();
    opts.link_timeout = std::chrono::milliseconds(2000);
  }
  tl::expected<SecureLink, std::string> dial(const DeviceIdentity& id, const std::string& name) {
    return connect_secure_link("127.0.0.1", id, name, opts);
  }
};

TEST_F(LinkedReceiver, PairingOverALinkShowsItsCodeAndTrustsOnApproval) {
  auto me = test::make_identity();
  auto link = dial(me, "Laptop");
  ASSERT_TRUE(link) << link.error();
  auto first = link->receive();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, M(M::PairingPending{link->code}));
  std::string status = rig.status();
  auto at = status.find(R"("pending":[{"id":)");
  ASSERT_NE(at, std::string::npos) << status;
  std::uint64_t id = std::stoull(status.substr(at + 17));
  EXPECT_NE(status.find(R"("code":)" + std::to_string(link->code) + "}]"), std::string::npos);
  ASSERT_TRUE(rig.receiver->decide_pairing(id, true));
  ASSERT_TRUE(link->send(M::Ping{}));
  EXPECT_EQ(*link->receive(), M(M::Pong{}));
  EXPECT_EQ(*link->receive(), M(M::PairingAccepted{}));
  auto trusted = InputSettings::load(rig.dir.path()).trusted_hosts;
  EXPECT_EQ(trusted, (std::vector<TrustedHost>{{me.fingerprint(), "Laptop"}}));
}

TEST_F(LinkedReceiver, AMalformedFrameEndsOnlyItsOwnLink) {
  auto a = test::make_identity();
  auto b = test::make_identity();
  rig.store->add_trusted_host({a.fingerprint(), "A"});
  rig.store->add_trusted_host({b.fingerprint(), "B"});
  auto addr = net::SocketAddress::parse("127.0.0.1:" + std::to_string(opts.port));
  auto stream = net::TcpStream::connect(*addr, std::chrono::seconds(2));
  ASSERT_TRUE(stream);
  auto raw = stream->try_clone();
  ASSERT_TRUE(raw);
  auto la = secure_handshake(std::move(*stream), a, "A", true, opts);
  auto lb = dial(b, "B");
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(*la->receive(), M(M::PairingAccepted{}));
  EXPECT_EQ(*lb->receive(), M(M::PairingAccepted{}));
  std::vector<std::uint8_t> junk(40, 0xAB);
  ASSERT_TRUE(net::write_frame(*raw, junk));
  auto end = la->receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().rfind("Receive: ", 0), 0u) << end.error();
  ASSERT_TRUE(lb->send(M::Ping{}));
  EXPECT_EQ(*lb->receive(), M(M::Pong{}));
}

TEST_F(LinkedReceiver, TheSeventeenthConnectionIsDroppedAtOnce) {
  testing::LogCapture logs("vendaro_lib::input::receiver");
  std::vector<net::TcpStream> idle;
  auto addr = net::SocketAddress::parse("127.0.0.1:" + std::to_string(opts.port));
  for (std::size_t i = 0; i < MAX_INPUT_CONNECTIONS; ++i) {
    auto s = net::TcpStream::connect(*addr, std::chrono::seconds(2));
    ASSERT_TRUE(s);
    idle.push_back(std::move(*s));
  }
  auto extra = net::TcpStream::connect(*addr, std::chrono::seconds(2));
  ASSERT_TRUE(extra);
  extra->set_read_timeout(std::chrono::seconds(2));
  std::uint8_t byte;
  auto got = extra->read_some(std::span(&byte, 1));
  EXPECT_TRUE(!got || *got == 0);  // closed without a word
  EXPECT_EQ(logs.count_containing("[INPUT] Too many connections; dropping 127.0.0.1:"), 1u);
  // Once one of the sixteen goes, a newcomer is served. Its slot is free when the receiver has
  // seen it close, which on a busy machine can take a while.
  idle.pop_back();
  auto identity = test::make_identity();
  std::optional<SecureLink> link;
  std::string last_error;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto l = dial(identity, "Late");
        if (!l) {
          last_error = l.error();
          return false;
        }
        link.emplace(std::move(*l));
        return true;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << last_error;
  EXPECT_TRUE(link->receive()->is<M::PairingPending>());
}

}  // namespace
}  // namespace vendaro::input
