#include "input/wire/secure.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "unit/input/helpers/link_peers.h"

namespace vendaro::input {
namespace {

using M = InputMessage;
using net::TcpStream;
using test::handshake_pair;
using test::make_identity;
using test::quick_options;
using test::tcp_pair;

const std::string TIMED_OUT = "Resource temporarily unavailable (os error 11)";

tl::expected<net::TcpListener, net::IoError> listen_on(const char* ip) {
  return net::TcpListener::bind(*net::SocketAddress::parse(net::join_host_port(ip, 0)), 16);
}

TEST(SecureLink, HandshakeGivesBothSidesTheCodeAndEachOthersIdentity) {
  auto a = make_identity();
  auto b = make_identity();
  auto r = handshake_pair(a, "Laptop", b, "Desk\x07PC");
  ASSERT_TRUE(r.initiator.has_value()) << r.initiator.error();
  ASSERT_TRUE(r.responder.has_value()) << r.responder.error();
  EXPECT_EQ(r.initiator->code, r.responder->code);
  EXPECT_LT(r.initiator->code, 1'000'000u);
  EXPECT_EQ(r.initiator->peer_fingerprint, b.fingerprint());
  EXPECT_EQ(r.responder->peer_fingerprint, a.fingerprint());
  EXPECT_EQ(r.initiator->peer_name, "DeskPC");
  EXPECT_EQ(r.responder->peer_name, "Laptop");

  ASSERT_TRUE(r.initiator->send(M::Key{30, true}));
  ASSERT_TRUE(r.initiator->send(M::Text{"hi"}));
  auto got = r.responder->receive();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, M(M::Key{30, true}));
  EXPECT_EQ(*r.responder->receive(), M(M::Text{"hi"}));
  ASSERT_TRUE(r.responder->send(M::PairingPending{r.responder->code}));
  EXPECT_EQ(*r.initiator->receive(), M(M::PairingPending{r.initiator->code}));
}

TEST(SecureLink, LinksBetweenTheSameDevicesGetFreshCodes) {
  auto a = make_identity();
  auto b = make_identity();
  std::set<std::uint32_t> codes;
  for (int i = 0; i < 5; ++i) {
    auto r = handshake_pair(a, "a", b, "b");
    ASSERT_TRUE(r.initiator && r.responder);
    codes.insert(r.initiator->code);
  }
  EXPECT_GT(codes.size(), 1u);
}

TEST(SecureLink, LargestMessageAndManySendersArriveWholeAndInOrderPerSender) {
  auto r = handshake_pair(make_identity(), "a", make_identity(), "b");
  ASSERT_TRUE(r.initiator && r.responder);
  M big = M::ClipboardChunk{1, 1, 40000, std::vector<std::uint8_t>(40000, 0x42)};
  constexpr int PER_THREAD = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      LinkSender s = r.initiator->sender;  // each thread its own handle
      for (int i = 0; i < PER_THREAD; ++i) {
        ASSERT_TRUE(s.send(M::MouseButton{static_cast<std::uint16_t>(t), i % 2 == 0}));
        ASSERT_TRUE(s.send(M::PairingPending{static_cast<std::uint32_t>(t * 100000 + i)}));
      }
    });
  }
  std::thread big_sender([&] { ASSERT_TRUE(r.initiator->send(big)); });
  std::vector<int> next(4, 0);
  int bigs = 0;
  for (int k = 0; k < 4 * PER_THREAD * 2 + 1; ++k) {
    auto m = r.responder->receive();
    ASSERT_TRUE(m.has_value()) << m.error();
    if (auto* p = m->get_if<M::PairingPending>()) {
      int t = static_cast<int>(p->code / 100000);
      EXPECT_EQ(static_cast<int>(p->code % 100000), next[t]++);
    } else if (auto* c = m->get_if<M::ClipboardChunk>()) {
      EXPECT_EQ(c->data.size(), MAX_CLIPBOARD_CHUNK_BYTES);
      ++bigs;
    }
  }
  for (auto& t : senders) t.join();
  big_sender.join();
  EXPECT_EQ(bigs, 1);
  EXPECT_EQ(next, std::vector<int>(4, PER_THREAD));
}

int socket_buffer(int fd, int option) {
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, SOL_SOCKET, option, &v, &len) == 0 ? v : -1;
}

// The kernel would grow a busy link's receive buffer to megabytes, and a key sent after a
// clipboard image would wait behind all of it; both ends keep theirs small however much crosses.
TEST(SecureLink, SocketBuffersStaySmallOnBothEndsWhileMuchCrosses) {
  auto [client, server] = tcp_pair();
  const int ends[2] = {client.fd(), server.fd()};
  tl::expected<SecureLink, std::string> responder = tl::unexpected(std::string("not run"));
  std::thread t([&, s = std::move(server)]() mutable {
    responder = secure_handshake(std::move(s), make_identity(), "b", false);
  });
  auto initiator = secure_handshake(std::move(client), make_identity(), "a", true);
  t.join();
  ASSERT_TRUE(initiator && responder);

  // 32 MiB each way, read as fast as it comes: what makes the kernel grow its buffers.
  constexpr int CHUNKS = 1024;
  const M chunk = M::ClipboardChunk{1, 1, 1u << 30, std::vector<std::uint8_t>(32768, 7)};
  auto stream = [&](SecureLink& from, SecureLink& to) {
    std::thread writer([&] {
      for (int i = 0; i < CHUNKS; ++i) ASSERT_TRUE(from.send(chunk));
    });
    for (int i = 0; i < CHUNKS; ++i) ASSERT_TRUE(to.receive());
    writer.join();
  };
  stream(*initiator, *responder);
  stream(*responder, *initiator);

  // The kernel reports twice what was asked for (its own book-keeping).
  for (int fd : ends) {
    SCOPED_TRACE(fd == ends[0] ? "initiator" : "responder");
    EXPECT_GT(socket_buffer(fd, SO_RCVBUF), 0);
    EXPECT_LE(socket_buffer(fd, SO_RCVBUF), 2 * LINK_RECEIVE_BUFFER);
    EXPECT_LE(socket_buffer(fd, SO_SNDBUF), 2 * LINK_SEND_BUFFER);
  }
}

// A send that can't go at once must leave the cipher untouched: a frame sealed and then not
// written would make every later frame fail to decrypt on the other end.
TEST(SecureLink, TrySendRefusesWhenTheSocketIsFullAndLosesNoFrame) {
  auto r = handshake_pair(make_identity(), "a", make_identity(), "b");
  ASSERT_TRUE(r.initiator && r.responder);
  const M chunk = M::ClipboardChunk{1, 1, 1u << 30, std::vector<std::uint8_t>(8192, 7)};
  // The peer reads nothing yet, so the unsent limit is soon reached.
  int sent = 0;
  bool refused = false;
  for (int i = 0; i < 10000 && !refused; ++i) {
    auto t = r.initiator->sender.try_send(i % 2 ? chunk : M::Key{static_cast<std::uint16_t>(i), true});
    ASSERT_TRUE(t.has_value()) << t.error();
    if (*t) {
      ++sent;
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the socket never filled";
  // What goes after the refusal follows what went before it.
  ASSERT_TRUE(r.initiator->send(M::Ping{}));
  for (int i = 0; i < sent; ++i) {
    auto m = r.responder->receive();
    ASSERT_TRUE(m.has_value()) << m.error();
    if (i % 2 == 0) {
      EXPECT_EQ(*m, (M::Key{static_cast<std::uint16_t>(i), true}));
    }
  }
  auto last = r.responder->receive();
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_TRUE(last->is<M::Ping>());
}

TEST(SecureLink, DifferentProloguesFailWithTheirTexts) {
  auto other = std::array<std::uint8_t, 16>{'o', 't', 'h', 'e', 'r'};
  LinkOptions odd = quick_options();
  odd.prologue = other;
  auto r = handshake_pair(make_identity(), "a", make_identity(), "b", quick_options(), odd);
  ASSERT_FALSE(r.initiator.has_value());
  EXPECT_EQ(r.initiator.error(), "Handshake failed: decryption failed");
  ASSERT_FALSE(r.responder.has_value());
  EXPECT_EQ(r.responder.error(), "Handshake I/O: failed to fill whole buffer");
}

TEST(SecureLink, OldVersionIsRefusedOnBothRolesAfterTheExchange) {
  LinkOptions old = quick_options();
  old.version = 1;
  {
    auto r = handshake_pair(make_identity(), "new", make_identity(), "old", quick_options(), old);
    ASSERT_FALSE(r.initiator.has_value());
    EXPECT_EQ(r.initiator.error(), "Peer speaks input protocol 1, this device 2; update both");
  }
  {
    auto r = handshake_pair(make_identity(), "old", make_identity(), "new", old, quick_options());
    ASSERT_FALSE(r.responder.has_value());
    EXPECT_EQ(r.responder.error(), "Peer speaks input protocol 1, this device 2; update both");
  }
}

TEST(SecureLink, SilentPeersTimeOut) {
  {
    auto [client, server] = tcp_pair();
    auto r = secure_handshake(std::move(client), make_identity(), "a", true, quick_options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Handshake I/O: " + TIMED_OUT);
  }
  {
    auto [client, server] = tcp_pair();
    auto r = secure_handshake(std::move(server), make_identity(), "b", false, quick_options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Handshake I/O: " + TIMED_OUT);
  }
}

TEST(SecureLink, ADribblingPeerCannotStretchTheTimeOut) {
  auto [client, server] = tcp_pair();
  std::atomic<bool> stop{false};
  std::thread dribbler([&stop, c = std::move(client)]() mutable {
    std::uint8_t head[2] = {0xFF, 0xFF};
    (void)c.write_all(head);
    std::uint8_t one = 0;
    for (int i = 0; i < 200 && !stop; ++i) {
      (void)c.write_all(std::span(&one, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto r = secure_handshake(std::move(server), make_identity(), "b", false, quick_options());
  stop = true;
  dribbler.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Handshake I/O: " + TIMED_OUT);
}

// The responder's answers to hostile first and third messages.
TEST(SecureLink, GarbageHandshakesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> frames;  // raw frames the peer sends
    bool cut_after = false;                         // peer closes mid-frame
    std::string expected;
  };
  std::vector<std::uint8_t> junk96(96, 0x33);
  const std::vector<Case> cases = {
      {"empty first frame", {{}}, false, "Handshake failed: message too short"},
      {"short first frame",
       {std::vector<std::uint8_t>(31, 1)},
       false,
       "Handshake failed: message too short"},
      {"junk third frame",
       {std::vector<std::uint8_t>(32, 1), junk96},
       false,
       "Handshake failed: decryption failed"},
      {"short third frame",
       {std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(20)},
       false,
       "Handshake failed: message too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = tcp_pair();
    std::thread peer([&c, cl = std::move(client)]() mutable {
      for (std::size_t i = 0; i < c.frames.size(); ++i) {
        (void)net::write_frame(cl, c.frames[i]);
        if (i + 1 < c.frames.size()) (void)net::read_frame(cl);  // the responder's message 2
      }
      std::uint8_t b;
      cl.set_read_timeout(std::chrono::milliseconds(1000));
      (void)cl.read_exact(std::span(&b, 1));  // until the responder hangs up
    });
    auto r = secure_handshake(std::move(server), make_identity(), "b", false, quick_options());
    peer.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(SecureLink, HellosThatDoNotDecodeAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"invalid utf-8 name", {0x00, 0x02, 0x02, 0x00, 0xC3, 0x28}},
      {"trailing byte", {0x00, 0x02, 0x01, 0x00, 'a', 'b'}},
      {"count past end", {0x00, 0x02, 0x09, 0x00, 'a'}},
      {"not a hello", M(M::Ping{}).encode()},
      {"unknown tag", {0x2A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, server] = tcp_pair();
    std::thread peer([&c, cl = std::move(client)]() mutable {
      test::raw_initiator_with_payload(cl, c.payload);
    });
    auto r = secure_handshake(std::move(server), make_identity(), "b", false, quick_options());
    peer.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Peer sent an invalid hello");
  }
}

TEST(SecureLink, FrameCutShortOrOversizedClaimEndsCleanly) {
  auto [client, server] = tcp_pair();
  std::thread peer([cl = std::move(client)]() mutable {
    std::uint8_t claim[5] = {0xFF, 0xFF, 1, 2, 3};  // says 65,535 bytes, sends 3
    (void)cl.write_all(claim);
    cl.shutdown();
  });
  auto r = secure_handshake(std::move(server), make_identity(), "b", false, quick_options());
  peer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Handshake I/O: failed to fill whole buffer");
}

TEST(SecureLink, APeerOfferingAKeyNobodyHoldsIsRefused) {
  auto [client, server] = tcp_pair();
  std::size_t msg2_len = 0;
  std::thread peer([&msg2_len, cl = std::move(client)]() mutable {
    noise::Key zero{};
    (void)test::raw_initiator_offering(cl, zero, &msg2_len);
  });
  auto r = secure_handshake(std::move(server), make_identity(), "desk", false, quick_options());
  peer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Handshake failed: invalid public key");
  EXPECT_EQ(msg2_len, 96u + 4 + 4);  // 96 + the encoded Hello of "desk"
}

TEST(SecureLink, HandshakeFrameSizesFollowThePattern) {
  auto [client, server] = tcp_pair();
  auto b = make_identity();
  std::thread responder([&b, s = std::move(server)]() mutable {
    (void)secure_handshake(std::move(s), b, "desk", false, quick_options());
  });
  // Act as initiator by hand and watch what the responder sends.
  std::size_t msg2_len = 0;
  (void)test::raw_initiator_offering(client, b.public_key, &msg2_len);
  responder.join();
  EXPECT_EQ(msg2_len, 96u + 8);
}

struct RawLinkPair {
  SecureLink link;              // the end under test
  TcpStream raw;                // the other end's socket
  noise::TransportState other;  // the other end's ciphers
};

// A link over a loopback pair whose peer is driven by hand.
RawLinkPair raw_link(std::uint64_t link_send_nonce = 0) {
  auto a = make_identity();
  auto b = make_identity();
  auto ba = *noise_builder();
  (void)ba.local_private_key(a.private_key);
  auto bb = *noise_builder();
  (void)bb.local_private_key(b.private_key);
  auto i = *ba.build_initiator();
  auto r = *bb.build_responder();
  std::vector<std::uint8_t> buf(noise::MAX_MESSAGE_LEN), out(noise::MAX_MESSAGE_LEN);
  for (int step = 0; step < 3; ++step) {
    auto& w = step % 2 == 0 ? i : r;
    auto& rd = step % 2 == 0 ? r : i;
    auto n = *w.write_message({}, buf);
    (void)*rd.read_message(std::span(buf.data(), n), out);
  }
  auto ti = *std::move(i).into_transport();
  auto tr = *std::move(r).into_transport();
  ti.set_sending_nonce(link_send_nonce);
  tr.set_receiving_nonce(link_send_nonce);
  auto [client, server] = tcp_pair();
  client.set_read_timeout(std::chrono::milliseconds(1000));
  server.set_read_timeout(std::chrono::milliseconds(1000));
  server.set_write_timeout(std::chrono::milliseconds(1000));
  auto link = make_secure_link(std::move(client), net::FrameReader(), std::move(ti),
                               b.fingerprint(), "b", 1);
  return {std::move(*link), std::move(server), std::move(tr)};
}

std::vector<std::uint8_t> seal(noise::TransportState& t, std::vector<std::uint8_t> plain) {
  std::vector<std::uint8_t> out(plain.size() + noise::TAG_LEN);
  auto n = t.write_message(plain, out);
  out.resize(*n);
  return out;
}

TEST(SecureLink, BadTransportFramesGiveTheirTexts) {
  auto p = raw_link();
  ASSERT_TRUE(net::write_frame(p.raw, std::vector<std::uint8_t>(20, 0x11)));
  EXPECT_EQ(p.link.receive().error(), "Decrypt: decryption failed");
  ASSERT_TRUE(net::write_frame(p.raw, std::vector<std::uint8_t>(5)));
  EXPECT_EQ(p.link.receive().error(), "Decrypt: message too short");
  // Well sealed, but not a message: an unknown tag, trailing bytes, NaN motion.
  ASSERT_TRUE(net::write_frame(p.raw, seal(p.other, {0x0f})));
  EXPECT_EQ(p.link.receive().error(), "Malformed message");
  ASSERT_TRUE(net::write_frame(p.raw, seal(p.other, {0x08, 0x00})));
  EXPECT_EQ(p.link.receive().error(), "Malformed message");
  ASSERT_TRUE(
      net::write_frame(p.raw, seal(p.other, M(M::PointerMotion{std::nanf(""), 0}).encode())));
  EXPECT_EQ(p.link.receive().error(), "Malformed message");
  ASSERT_TRUE(net::write_frame(p.raw, seal(p.other, M(M::Ping{}).encode())));
  EXPECT_EQ(*p.link.receive(), M(M::Ping{}));
}

TEST(SecureLink, ANonceThatWouldWrapEndsTheLink) {
  auto p = raw_link(std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(p.link.send(M::Ping{}));  // the last usable nonce
  auto second = p.link.send(M::Ping{});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Encrypt: nonce exhausted");
  EXPECT_EQ(p.link.send(M::Ping{}).error(), "Encrypt: nonce exhausted");
  EXPECT_EQ(p.link.receive().error(), "Receive: failed to fill whole buffer");
  // The peer gets the one frame and then the end of the stream.
  auto f = net::read_frame(p.raw);
  ASSERT_TRUE(f.has_value());
  std::vector<std::uint8_t> plain(f->size());
  ASSERT_TRUE(p.other.read_message(*f, plain));
  EXPECT_EQ(net::read_frame(p.raw).error().text, "failed to fill whole buffer");
}

TEST(SecureLink, CloseWakesABlockedReceiveAndLaterSendsFail) {
  auto r = handshake_pair(make_identity(), "a", make_identity(), "b");
  ASSERT_TRUE(r.initiator && r.responder);
  tl::expected<M, std::string> got = tl::unexpected(std::string("not run"));
  std::thread receiver([&] { got = r.initiator->receive(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.initiator->close();
  receiver.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().rfind("Receive: ", 0), 0u) << got.error();
  auto s = r.initiator->send(M::Ping{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().rfind("Send: ", 0), 0u) << s.error();
  // The other end sees the connection end.
  EXPECT_EQ(r.responder->receive().error(), "Receive: failed to fill whole buffer");
}

TEST(SecureLink, IdleReceiveTimesOut) {
  auto r =
      handshake_pair(make_identity(), "a", make_identity(), "b", quick_options(), quick_options());
  ASSERT_TRUE(r.initiator && r.responder);
  EXPECT_EQ(r.responder->receive().error(), "Receive: " + TIMED_OUT);
}

TEST(SecureLink, ConnectErrors) {
  auto id = make_identity();
  struct Case {
    std::string host;
    std::string expected;
  };
  const std::vector<Case> invalid = {
      {"desk", "Invalid address desk: invalid socket address syntax"},
      {"", "Invalid address : invalid socket address syntax"},
      {"1.2.3", "Invalid address 1.2.3: invalid socket address syntax"},
      {"127.1", "Invalid address 127.1: invalid socket address syntax"},
      {"[fe80::1", "Invalid address [fe80::1: invalid socket address syntax"},
      {"1.2.3.4:80", "Invalid address 1.2.3.4:80: invalid socket address syntax"},
  };
  for (const auto& c : invalid) {
    auto r = connect_secure_link(c.host, id, "me", quick_options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }

  std::uint16_t free_port;
  {
    auto l = listen_on("127.0.0.1");
    free_port = l->local_port();
  }
  LinkOptions o = quick_options();
  o.port = free_port;
  auto refused = connect_secure_link("127.0.0.1", id, "me", o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "127.0.0.1 isn't accepting keyboard and mouse. Check that Vendaro is open there with "
            "\"Let other devices control this one\" turned on.");
  if (listen_on("::1")) {
    auto refused6 = connect_secure_link("::1", id, "me", o);
    ASSERT_FALSE(refused6.has_value());
    EXPECT_EQ(refused6.error().rfind("::1 isn't accepting", 0), 0u) << refused6.error();
  }
}

TEST(SecureLink, ConnectToAPortThatNeverAnswersTimesOut) {
  // A listener whose accept queue is full drops further SYNs: the dialler hears nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = *net::SocketAddress::parse("127.0.0.1:0");
  ASSERT_EQ(::bind(fd, addr.sockaddr_ptr(), addr.length), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr.storage), &addr.length);
  LinkOptions o = quick_options();
  o.port = addr.port();
  std::vector<TcpStream> fillers;
  for (int i = 0; i < 8; ++i) {
    auto c = TcpStream::connect(addr, o.connect_timeout);
    if (!c) break;
    fillers.push_back(std::move(*c));
  }
  auto r = connect_secure_link("127.0.0.1", make_identity(), "me", o);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "127.0.0.1 didn't answer on port " + std::to_string(o.port) +
                           ". A firewall there may be blocking Vendaro.");
}

TEST(SecureLink, ConnectsToABracketedOrBareIpv6Literal) {
  auto l = listen_on("::1");
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().text;
  auto b = make_identity();
  LinkOptions o = quick_options();
  o.port = l->local_port();
  for (std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    std::thread t([&] {
      auto s = l->accept(std::chrono::seconds(2));
      if (s && *s) (void)secure_handshake(std::move((*s)->stream), b, "b", false, o);
    });
    auto r = connect_secure_link(host, make_identity(), "a", o);
    t.join();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->peer_fingerprint, b.fingerprint());
  }
}

TEST(SecureLinkHelpers, CleanPeerName) {
  struct Case {
    std::string in, out;
  };
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  std::string hundred_euro;
  for (int i = 0; i < 100; ++i) hundred_euro += "\xE2\x82\xAC";
  std::string euro64;
  for (int i = 0; i < 64; ++i) euro64 += "\xE2\x82\xAC";
  const std::vector<Case> cases = {
      {hundred, hundred.substr(0, 64)},
      {hundred_euro, euro64},
      {" \t \t ", "Unknown device"},
      {"", "Unknown device"},
      {"Desk\x07PC", "DeskPC"},
      {"  Desk PC  ", "Desk PC"},
      {"\xC2\x85"
       "Desk\xC2\xA0",
       "Desk"},                                  // U+0085 is control, U+00A0 space
      {"\xE3\x80\x80名前\xE3\x80\x80", "名前"},  // ideographic spaces trimmed
      {"a\x7F"
       "b\xC2\x9F"
       "c\n",
       "abc"},
      {std::string(70, '\x01') + "x", "x"},               // controls do not count
      {std::string(64, ' ') + "tail", "Unknown device"},  // spaces do count
      // Each invalid subpart shows as one U+FFFD and counts as one character.
      {"Desk\xFF\xE2\x82", "Desk\xEF\xBF\xBD\xEF\xBF\xBD"},
      {" \xC0\xA0 ", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string(63, 'a') + "\xF0\x9F\x8E" + "b", std::string(63, 'a') + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_peer_name(c.in), c.out) << c.in;
}

TEST(SecureLinkHelpers, PairingCodeIsTheFirstFourHashBytesModuloAMillion) {
  noise::Hash h{};
  h[0] = 0xFF;
  h[1] = 0xFF;
  h[2] = 0xFF;
  h[3] = 0xFF;
  h[4] = 0x12;
  EXPECT_EQ(pairing_code(h), 4294967295u % 1000000u);
  h = {};
  h[0] = 0x40;
  h[1] = 0xE2;
  h[2] = 0x01;
  EXPECT_EQ(pairing_code(h), 123456u);
}

TEST(SecureLinkHelpers, NoiseBuilderErrorsAreWrapped) {
  std::vector<std::uint8_t> huge(noise::MAX_MESSAGE_LEN + 1);
  auto b = noise_builder(huge);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "Noise prologue: prologue too long");
  EXPECT_TRUE(noise_builder().has_value());
}

}  // namespace
}  // namespace vendaro::input
