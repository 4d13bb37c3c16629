#include "audio/wire/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "unit/audio/helpers/tcp_pair.h"
#include "unit/helpers/log_capture.h"

namespace vendaro::audio {
namespace {

using namespace std::chrono_literals;
using test::connect_loopback;
using test::eventually;
using test::LoopbackListener;
using testing::LogCapture;

const HandshakeTimeouts FAST{400ms, 3000ms, 10ms};

ParsedHello hello_for(std::string destination, std::uint8_t v1 = 1, std::uint8_t v2 = 3) {
  ParsedHello h;
  h.handshake_version = v1;
  h.protocol_version = v2;
  h.sender_public = generate_key_pair().public_key;
  h.destination_id = std::move(destination);
  return h;
}

TEST(HandshakeHello, DestinationFieldLimits) {
  const auto pk = generate_key_pair().public_key;
  auto empty = encode_hello(pk, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "A destination receiver must be selected");
  EXPECT_TRUE(empty.error().fatal);
  auto too_long = encode_hello(pk, std::string(65, 'r'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "Destination receiver id is too long");
  EXPECT_TRUE(too_long.error().fatal);

  auto full = encode_hello(pk, std::string(64, 'r'));
  ASSERT_TRUE(full);
  EXPECT_EQ(std::string(full->begin(), full->begin() + 4), "VDH1");
  EXPECT_EQ((*full)[4], 1);
  EXPECT_EQ((*full)[5], 3);
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), full->begin() + 6));
  auto parsed = parse_hello(*full);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->destination_id, std::string(64, 'r'));
  EXPECT_EQ(parsed->sender_public, pk);
}

TEST(HandshakeHello, DestinationIsTrimmedAndDecodedLossily) {
  const auto pk = generate_key_pair().public_key;
  struct Case {
    std::string sent;
    std::string read;
  } cases[] = {
      {" recv-1 ", "recv-1"},
      {"\t\xE3\x80\x80recv\xC2\xA0", "recv"},  // ideographic space, no-break space
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF0\x90\x80", "\xEF\xBF\xBD"},
      {"\xE0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    auto hello = encode_hello(pk, c.sent);
    ASSERT_TRUE(hello);
    auto parsed = parse_hello(*hello);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->destination_id, c.read) << c.sent;
  }
  HelloBytes bad{};
  bad[0] = 'V';
  EXPECT_FALSE(parse_hello(bad));
}

TEST(HandshakeReply, StatusFromVersionsAndRunningReceivers) {
  const KeyPair own = generate_key_pair();
  const std::set<std::string> running = {"recv-1"};
  auto draw = [] { return 77u; };
  struct Case {
    ParsedHello hello;
    HandshakeStatus status;
  } cases[] = {
      {hello_for("recv-1", 1, 2), HandshakeStatus::VersionMismatch},
      {hello_for("recv-1", 2, 3), HandshakeStatus::VersionMismatch},
      {hello_for("other"), HandshakeStatus::UnknownReceiver},
      {hello_for(""), HandshakeStatus::UnknownReceiver},
      {hello_for("recv-1"), HandshakeStatus::Accepted},
  };
  for (const auto& c : cases) {
    auto plan = plan_reply(c.hello, own, {}, running, draw);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->status, c.status);
    const auto& r = plan->reply;
    EXPECT_EQ(std::string(r.begin(), r.begin() + 4), "VDH1");
    EXPECT_EQ(r[4], 1);
    EXPECT_EQ(r[5], 3);
    EXPECT_TRUE(std::equal(own.public_key.begin(), own.public_key.end(), r.begin() + 6));
    EXPECT_EQ(r[38], static_cast<std::uint8_t>(c.status));
    const bool zeros = std::all_of(r.begin() + 39, r.end(), [](std::uint8_t b) { return b == 0; });
    EXPECT_EQ(zeros, c.status != HandshakeStatus::Accepted);
  }
}

TEST(HandshakeReply, StreamIdIsNeverZeroNorReserved) {
  const KeyPair own = generate_key_pair();
  std::vector<std::uint32_t> draws = {0, 5, 9, 0, 12};
  std::size_t next = 0;
  auto plan = plan_reply(hello_for("r"), own, {5, 9}, {"r"}, [&] { return draws[next++]; });
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->stream_id, 12u);
  EXPECT_EQ(plan->reply[39], 12);
}

TEST(HandshakeReply, SmallOrderSenderKeyIsRefused) {
  auto hello = hello_for("r");
  hello.sender_public.fill(0);
  auto plan = plan_reply(hello, generate_key_pair(), {}, {"r"}, [] { return 1u; });
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "Invalid handshake hello");
}

// A reply as the receiver would make it for `own_sender`'s hello, then edited by `edit`.
ReplyBytes reply_for(const KeyPair& sender, const std::function<void(ReplyBytes&)>& edit = {}) {
  ParsedHello h = hello_for("r");
  h.sender_public = sender.public_key;
  auto plan = plan_reply(h, generate_key_pair(), {}, {"r"}, [] { return 0x01020304u; });
  ReplyBytes r = plan->reply;
  if (edit) edit(r);
  return r;
}

TEST(HandshakeReply, SenderChecks) {
  const KeyPair sender = generate_key_pair();
  struct Case {
    const char* name;
    std::function<void(ReplyBytes&)> edit;
    const char* message;
    bool fatal;
  } cases[] = {
      {"magic", [](ReplyBytes& r) { r[0] = 'X'; }, "Invalid handshake reply", true},
      {"handshake version", [](ReplyBytes& r) { r[4] = 2; },
       "Receiver protocol version mismatch. Both devices must run the same Vendaro version.", true},
      {"protocol version", [](ReplyBytes& r) { r[5] = 2; },
       "Receiver protocol version mismatch. Both devices must run the same Vendaro version.", true},
      {"status 2", [](ReplyBytes& r) { r[38] = 2; },
       "Receiver protocol version mismatch. Both devices must run the same Vendaro version.", true},
      {"status 3", [](ReplyBytes& r) { r[38] = 3; },
       "That receiver is not available on the remote device (is it started?).", false},
      {"status 7", [](ReplyBytes& r) { r[38] = 7; }, "Handshake rejected (7)", true},
      {"status 1", [](ReplyBytes& r) { r[38] = 1; }, "Handshake rejected (1)", true},
      {"stream id 0", [](ReplyBytes& r) { std::fill(r.begin() + 39, r.begin() + 43, 0); },
       "Receiver assigned invalid stream id", true},
      {"confirmation", [](ReplyBytes& r) { r[50] ^= 1; }, "Handshake confirmation failed", true},
      {"other key", [](ReplyBytes& r) { r[10] ^= 1; }, "Handshake confirmation failed", true},
      {"small-order key", [](ReplyBytes& r) { std::fill(r.begin() + 6, r.begin() + 38, 0); },
       "Invalid handshake reply", true},
  };
  for (const auto& c : cases) {
    auto r = check_reply(reply_for(sender, c.edit), sender);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().fatal, c.fatal) << c.name;
  }
  auto ok = check_reply(reply_for(sender), sender);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stream_id, 0x01020304u);
}

// A receiving machine on loopback: the listener plus what its hub would do with a session.
class LoopbackReceiver {
 public:
  struct Admitted {
    std::uint32_t stream_id;
    SessionKey key;
    std::string peer;
    std::string destination;
    std::optional<SenderInfo> info;
    bool link_closed_by_sender = false;
  };

  explicit LoopbackReceiver(std::set<std::string> receivers, std::size_t max_pending = 16)
      : running_(std::make_shared<std::atomic<bool>>(true)),
        reserved_(std::make_shared<core::Guarded<std::set<std::uint32_t>>>()),
        receivers_(std::make_shared<core::Guarded<std::set<std::string>>>(std::move(receivers))) {
    HandshakeListenerOptions options;
    options.bind_ip = "127.0.0.1";
    options.max_pending = max_pending;
    options.timeouts = FAST;
    auto started = start_handshake_listener(
        0, running_, reserved_, receivers_,
        [this](std::uint32_t id, const SessionKey& key, net::TcpStream link,
               const std::string& peer, const std::string& dest) {
          Admitted a{id, key, peer, dest, read_sender_info(link, key), false};
          std::atomic<bool> stop{false};
          a.link_closed_by_sender = watch_control_link(std::move(link), stop, *running_, 20ms);
          std::lock_guard l(m_);
          admitted_.push_back(a);
          cv_.notify_all();
        },
        options);
    if (!started) throw std::runtime_error(started.error());
    listener_ = std::move(*started);
  }
  ~LoopbackReceiver() { stop(); }

  // Also waits for the connection threads, which call back into this object.
  void stop() {
    running_->store(false);
    if (listener_.thread.joinable()) listener_.thread.join();
    eventually([&] { return in_progress() == 0; }, 10s);
  }
  std::uint16_t port() const { return listener_.port; }
  std::size_t in_progress() const { return listener_.in_progress->load(); }
  void add_receiver(const std::string& id) { (*receivers_->lock())->insert(id); }

  std::optional<Admitted> wait_admitted(std::size_t index, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, limit, [&] { return admitted_.size() > index; })) return std::nullopt;
    return admitted_[index];
  }
  std::size_t admitted_count() {
    std::lock_guard l(m_);
    return admitted_.size();
  }

 private:
  std::shared_ptr<std::atomic<bool>> running_;
  SharedStreamIds reserved_;
  SharedReceiverIds receivers_;
  HandshakeListener listener_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Admitted> admitted_;
};

TEST(HandshakeLoopback, BothSidesAgreeAndTheIdentityArrives) {
  LogCapture log("vendaro_lib::audio::crypto");
  LoopbackReceiver receiver({"recv-1"});
  auto session = sender_handshake("127.0.0.1", " recv-1 ", receiver.port(), FAST);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_NE(session->stream_id, 0u);
  ASSERT_TRUE(send_sender_info(session->control_link, session->session_key, {"snd-1", "Kitchen"}));
  session->control_link.close();

  auto admitted = receiver.wait_admitted(0);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->key, session->session_key);
  EXPECT_EQ(admitted->stream_id, session->stream_id);
  EXPECT_EQ(admitted->destination, "recv-1");
  EXPECT_TRUE(admitted->peer.starts_with("127.0.0.1:"));
  ASSERT_TRUE(admitted->info);
  EXPECT_EQ(admitted->info->id, "snd-1");
  EXPECT_EQ(admitted->info->label, "Kitchen");
  EXPECT_TRUE(admitted->link_closed_by_sender);
  EXPECT_TRUE(log.contains("[HANDSHAKE] Connection from 127.0.0.1:"));
  EXPECT_TRUE(log.contains("[HANDSHAKE] Session " + std::to_string(session->stream_id) +
                           " → recv-1 from 127.0.0.1:"));

  receiver.stop();
  EXPECT_TRUE(log.contains("[HANDSHAKE] Listening on port"));
  EXPECT_TRUE(log.contains("[HANDSHAKE] Listener stopped"));
}

TEST(HandshakeLoopback, EachHandshakeBringsANewKey) {
  LoopbackReceiver receiver({"r"});
  auto a = sender_handshake("127.0.0.1", "r", receiver.port(), FAST);
  auto b = sender_handshake("127.0.0.1", "r", receiver.port(), FAST);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session_key, b->session_key);
}

TEST(HandshakeLoopback, UnknownReceiverIsRetryableUntilItStarts) {
  LogCapture log("vendaro_lib::audio::crypto");
  LoopbackReceiver receiver({"other"});
  auto first = sender_handshake("127.0.0.1", "recv-2", receiver.port(), FAST);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "That receiver is not available on the remote device (is it started?).");
  EXPECT_FALSE(first.error().fatal);
  EXPECT_TRUE(eventually([&] {
    return log.contains("[HANDSHAKE] Failed from 127.0.0.1:") &&
           log.contains(": Unknown or stopped destination receiver");
  }));

  receiver.add_receiver("recv-2");
  auto second = sender_handshake("127.0.0.1", "recv-2", receiver.port(), FAST);
  ASSERT_TRUE(second) << second.error().message;
}

TEST(HandshakeLoopback, SenderFailuresBeforeAnyConnection) {
  struct Case {
    const char* target;
    std::string destination;
    std::string message;
  } cases[] = {
      {"127.0.0.1", "", "A destination receiver must be selected"},
      {"127.0.0.1", std::string(65, 'x'), "Destination receiver id is too long"},
      {"localhost", "r", "Invalid handshake address: invalid socket address syntax"},
      {"1.2.3.4:5", "r", "Invalid handshake address: invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    auto r = sender_handshake(c.target, c.destination, 1, FAST);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().fatal);
  }
}

TEST(HandshakeLoopback, ConnectRefusedIsRetryable) {
  std::uint16_t port = 0;
  {
    LoopbackListener l;
    port = l.port();
  }
  auto r = sender_handshake("127.0.0.1", "r", port, FAST);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Handshake connect failed: Connection refused (os error 111)");
  EXPECT_FALSE(r.error().fatal);
}

// A fake receiving machine that answers one hello with whatever `answer` makes of it.
struct FakeReceiver {
  LoopbackListener listener;
  std::thread thread;

  explicit FakeReceiver(std::function<void(net::TcpStream&, const HelloBytes&)> answer) {
    thread = std::thread([this, answer] {
      net::TcpStream conn = listener.accept();
      HelloBytes hello{};
      if (conn.read_exact(hello)) answer(conn, hello);
    });
  }
  ~FakeReceiver() { thread.join(); }
};

ReplyBytes honest_reply(const HelloBytes& hello_bytes,
                        const std::function<void(ReplyBytes&)>& edit) {
  auto hello = parse_hello(hello_bytes);
  auto plan =
      plan_reply(*hello, generate_key_pair(), {}, {hello->destination_id}, [] { return 42u; });
  ReplyBytes r = plan->reply;
  if (edit) edit(r);
  return r;
}

TEST(HandshakeLoopback, SenderSideReplyFailures) {
  struct Case {
    const char* name;
    std::function<void(net::TcpStream&, const HelloBytes&)> answer;
    std::string message;
    bool fatal;
  };
  auto replying = [](std::function<void(ReplyBytes&)> edit) {
    return [edit](net::TcpStream& conn, const HelloBytes& hello) {
      (void)conn.write_all(honest_reply(hello, edit));
      std::array<std::uint8_t, 25> confirm{};
      (void)conn.read_exact(confirm);
    };
  };
  std::vector<Case> cases = {
      {"closed", [](net::TcpStream& conn, const HelloBytes&) { conn.close(); },
       "Handshake read failed: failed to fill whole buffer", false},
      {"short reply",
       [](net::TcpStream& conn, const HelloBytes& hello) {
         auto r = honest_reply(hello, {});
         (void)conn.write_all(std::span(r).first(40));
       },
       "Handshake read failed: failed to fill whole buffer", false},
      {"magic", replying([](ReplyBytes& r) { r[1] = 'X'; }), "Invalid handshake reply", true},
      {"version mismatch", replying([](ReplyBytes& r) {
         r[38] = 2;
         std::fill(r.begin() + 39, r.end(), 0);
       }),
       "Receiver protocol version mismatch. Both devices must run the same Vendaro version.", true},
      {"rejected", replying([](ReplyBytes& r) { r[38] = 9; }), "Handshake rejected (9)", true},
      {"stream id 0", replying([](ReplyBytes& r) { std::fill(r.begin() + 39, r.begin() + 43, 0); }),
       "Receiver assigned invalid stream id", true},
      {"confirmation under another key", replying([](ReplyBytes& r) {
         SessionKey other{};
         other.fill(9);
         ConfirmationAd ad{};
         auto c = seal_key_confirmation(other, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TOKEN, ad);
         std::copy(c->begin(), c->end(), r.begin() + 43);
       }),
       "Handshake confirmation failed", true},
  };
  for (const auto& c : cases) {
    FakeReceiver fake(c.answer);
    auto r = sender_handshake("127.0.0.1", "r", fake.listener.port(), FAST);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().fatal, c.fatal) << c.name;
  }
}

TEST(HandshakeLoopback, ConfirmationWriteFailureIsRetryable) {
  // The reset races with the sender's read of the reply: when the sender wins, its write of the
  // confirmation still succeeds. Try until the reset arrives first; on a machine with few free
  // cores the woken sender can win every time, which proves nothing either way.
  int failures = 0;
  for (int attempt = 0; attempt < 200 && failures == 0; ++attempt) {
    FakeReceiver fake([](net::TcpStream& conn, const HelloBytes& hello) {
      (void)conn.write_all(honest_reply(hello, {}));
      test::close_with_reset(conn);
    });
    auto r = sender_handshake("127.0.0.1", "r", fake.listener.port(), FAST);
    if (r) continue;
    ++failures;
    EXPECT_TRUE(r.error().message.starts_with("Handshake confirm failed: ")) << r.error().message;
    EXPECT_FALSE(r.error().fatal);
  }
  if (failures == 0) GTEST_SKIP() << "the sender's write beat the reset in every attempt";
}

// Runs the sender's half by hand on a raw connection.
struct RawSender {
  net::TcpStream conn;
  KeyPair keys = generate_key_pair();

  explicit RawSender(std::uint16_t port) : conn(connect_loopback(port)) {
    (void)conn.set_read_timeout(5000ms);
  }
  void send_hello(std::string_view dest, std::uint8_t v1 = 1, std::uint8_t v2 = 3) {
    auto hello = *encode_hello(keys.public_key, dest);
    hello[4] = v1;
    hello[5] = v2;
    ASSERT_TRUE(conn.write_all(hello));
  }
  std::optional<ReplyBytes> read_reply() {
    ReplyBytes r{};
    if (!conn.read_exact(r)) return std::nullopt;
    return r;
  }
  bool confirm(const ReplyBytes& reply) {
    auto accepted = check_reply(reply, keys);
    if (!accepted) return false;
    auto c =
        seal_key_confirmation(accepted->session_key, SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TOKEN,
                              confirmation_ad(keys.public_key, accepted->receiver_public));
    return conn.write_all(*c).has_value();
  }
  bool closed_by_peer() {
    std::array<std::uint8_t, 1> b{};
    auto r = conn.read_some(b);
    return r && *r == 0;
  }
};

TEST(HandshakeLoopback, ReceiverSideFailures) {
  LogCapture log("vendaro_lib::audio::crypto");
  LoopbackReceiver receiver({"r"});
  struct Case {
    const char* name;
    std::function<void(RawSender&)> act;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"bad magic",
       [](RawSender& s) {
         HelloBytes junk{};
         junk.fill('A');
         ASSERT_TRUE(s.conn.write_all(junk));
         EXPECT_TRUE(s.closed_by_peer()) << "no reply is sent";
       },
       "Invalid handshake hello"},
      {"short hello",
       [](RawSender& s) {
         std::array<std::uint8_t, 50> part{};
         ASSERT_TRUE(s.conn.write_all(part));
         s.conn.shutdown();
       },
       "Handshake read failed: failed to fill whole buffer"},
      {"version mismatch",
       [](RawSender& s) {
         s.send_hello("r", 1, 2);
         auto reply = s.read_reply();
         ASSERT_TRUE(reply);
         EXPECT_EQ((*reply)[38], 2);
         EXPECT_TRUE(
             std::all_of(reply->begin() + 39, reply->end(), [](std::uint8_t b) { return b == 0; }));
         EXPECT_TRUE(s.closed_by_peer());
       },
       "Handshake rejected"},
      {"unknown receiver",
       [](RawSender& s) {
         s.send_hello("nobody");
         auto reply = s.read_reply();
         ASSERT_TRUE(reply);
         EXPECT_EQ((*reply)[38], 3);
       },
       "Unknown or stopped destination receiver"},
      {"no confirmation",
       [](RawSender& s) {
         s.send_hello("r");
         ASSERT_TRUE(s.read_reply());
         s.conn.shutdown();
       },
       "Handshake confirm read failed: failed to fill whole buffer"},
      {"forged confirmation",
       [](RawSender& s) {
         s.send_hello("r");
         ASSERT_TRUE(s.read_reply());
         KeyConfirmation forged{};
         forged.fill(0x5A);
         ASSERT_TRUE(s.conn.write_all(forged));
         EXPECT_TRUE(s.closed_by_peer());
       },
       "Handshake confirmation failed"},
  };
  for (const auto& c : cases) {
    log.clear();
    RawSender s(receiver.port());
    c.act(s);
    EXPECT_TRUE(eventually([&] { return log.contains(": " + c.logged); })) << c.name;
    for (const auto& line : log.lines()) {
      if (line.text.find("[HANDSHAKE] Failed from") != std::string::npos) {
        EXPECT_EQ(line.level, spdlog::level::warn) << c.name;
      }
    }
  }
  EXPECT_EQ(receiver.admitted_count(), 0u);
  EXPECT_TRUE(eventually([&] { return receiver.in_progress() == 0; }));
}

TEST(HandshakeLoopback, SeventeenthConcurrentConnectionIsDropped) {
  LogCapture log("vendaro_lib::audio::crypto");
  LoopbackReceiver receiver({"r"});
  std::vector<std::unique_ptr<RawSender>> pending;
  for (int i = 0; i < 16; ++i) pending.push_back(std::make_unique<RawSender>(receiver.port()));
  ASSERT_TRUE(eventually([&] { return receiver.in_progress() == 16; }));

  RawSender extra(receiver.port());
  EXPECT_TRUE(extra.closed_by_peer());
  EXPECT_TRUE(eventually([&] {
    return log.contains("[HANDSHAKE] Too many handshakes in progress; dropping 127.0.0.1:");
  }));

  for (auto& s : pending) s->send_hello("r");
  for (auto& s : pending) {
    auto reply = s->read_reply();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(s->confirm(*reply));
  }
  for (std::size_t i = 0; i < 16; ++i) {
    pending[i]->conn.close();
    EXPECT_TRUE(receiver.wait_admitted(i)) << i;
  }
  EXPECT_TRUE(eventually([&] { return receiver.in_progress() == 0; }));
}

// The owner stops the listener and lets go of it while a connection is still in its handshake
// (a hub start that failed after the listener was up): that handshake ends by itself, and the
// thread group is never left to the handshake's own thread to join.
TEST(HandshakeListener, AHandshakeOutlivingItsOwnerEndsQuietly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto running = std::make_shared<std::atomic<bool>>(true);
    HandshakeListenerOptions options;
    options.bind_ip = "127.0.0.1";
    options.timeouts.io = 200ms;
    auto listener = start_handshake_listener(
        0, running, std::make_shared<core::Guarded<std::set<std::uint32_t>>>(),
        std::make_shared<core::Guarded<std::set<std::string>>>(), [](auto&&...) {}, options);
    ASSERT_TRUE(listener) << listener.error();
    auto silent = connect_loopback(listener->port);
    const auto in_progress = listener->in_progress;
    ASSERT_TRUE(eventually([&] { return in_progress->load() == 1; }));
    running->store(false);
    listener->thread.join();
    std::weak_ptr<core::ThreadGroup> group = listener->connections;
    listener = tl::unexpected(std::string("dropped"));
    EXPECT_TRUE(group.expired()) << "the owner held the last share and joined the handshake";
    EXPECT_EQ(in_progress->load(), 0u);
  }
}

TEST(HandshakeListener, BindFailureNamesThePort) {
  LoopbackListener taken;
  HandshakeListenerOptions options;
  options.bind_ip = "127.0.0.1";
  auto r = start_handshake_listener(
      taken.port(), std::make_shared<std::atomic<bool>>(true),
      std::make_shared<core::Guarded<std::set<std::uint32_t>>>(),
      std::make_shared<core::Guarded<std::set<std::string>>>(), [](auto&&...) {}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to bind handshake port " + std::to_string(taken.port()) +
                           ": Address already in use (os error 98)");
}

}  // namespace
}  // namespace vendaro::audio
