// Two processes on loopback: the link as two separate programs see it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "input/wire/secure.h"
#include "unit/input/helpers/link_peers.h"

namespace vendaro::input {
namespace {

using M = InputMessage;

// Runs `body` in a child process and hands back what it returned, once it has exited.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string out = body();
      std::size_t done = 0;
      while (done < out.size()) {
        ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { (void)result(); }

  // The child's answer; waits at most 15 s for it, then kills the child.
  std::string result() {
    if (pid_ <= 0) return "fork failed";
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, 15000) <= 0) {
        ::kill(pid_, SIGKILL);
        break;
      }
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(read_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return out;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
};

std::string first_line_after(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "<missing " + key + ">";
}

// A responder in the child: accepts one connection, handshakes, and serves messages until told
// to stop; reports what it saw.
std::string serve_one(net::TcpListener& listener, const LinkOptions& opts) {
  auto me = test::make_identity();
  std::ostringstream out;
  out << "fingerprint=" << me.fingerprint() << "\n";
  auto conn = listener.accept(std::chrono::seconds(5));
  if (!conn || !*conn) return out.str() + "error=no connection\n";
  auto link = secure_handshake(std::move((*conn)->stream), me, "Child Desk", false, opts);
  if (!link) return out.str() + "error=" + link.error() + "\n";
  out << "code=" << link->code << "\npeer=" << link->peer_fingerprint
      << "\nname=" << link->peer_name << "\n";
  int got = 0;
  for (;;) {
    auto m = link->receive();
    if (!m) {
      out << "receive_error=" << m.error() << "\n";
      break;
    }
    ++got;
    if (m->is<M::ReleaseControl>()) break;
    if (auto* t = m->get_if<M::Text>()) out << "text=" << t->text << "\n";
    if (auto r = link->send(M::Pong{}); !r) out << "send_error=" << r.error() << "\n";
  }
  (void)link->send(M::PairingPending{link->code});
  out << "got=" << got << "\n";
  return out.str();
}

TEST(InputLinkProcesses, CompleteTheLinkAndTalkBothWays) {
  auto listener = net::TcpListener::bind(vendaro::testing::loopback_address(0), 16);
  ASSERT_TRUE(listener.has_value()) << listener.error().text;
  LinkOptions opts;
  opts.port = listener->local_port();
  ChildProcess child([&] { return serve_one(*listener, opts); });

  auto me = test::make_identity();
  auto link = connect_secure_link("127.0.0.1", me, "Parent Laptop", opts);
  ASSERT_TRUE(link.has_value()) << link.error();
  constexpr int MOTIONS = 1000;
  int pongs = 0;
  ASSERT_TRUE(link->send(M::TakeControl{}));
  ASSERT_TRUE(link->send(M::Text{"h\xC3\xA9llo"}));
  for (int i = 0; i < MOTIONS; ++i) ASSERT_TRUE(link->send(M::PointerMotion{1.5f, -2.0f}));
  ASSERT_TRUE(link->send(M::ReleaseControl{}));
  std::optional<M> last;
  for (;;) {
    auto m = link->receive();
    ASSERT_TRUE(m.has_value()) << m.error();
    if (m->is<M::Pong>()) {
      ++pongs;
      continue;
    }
    last = *m;
    break;
  }
  auto report = child.result();
  EXPECT_EQ(first_line_after(report, "error="), "<missing error=>") << report;
  EXPECT_EQ(first_line_after(report, "code="), std::to_string(link->code));
  EXPECT_EQ(first_line_after(report, "peer="), me.fingerprint());
  EXPECT_EQ(link->peer_fingerprint, first_line_after(report, "fingerprint="));
  EXPECT_EQ(first_line_after(report, "name="), "Parent Laptop");
  EXPECT_EQ(link->peer_name, "Child Desk");
  EXPECT_EQ(first_line_after(report, "text="), "h\xC3\xA9llo");
  EXPECT_EQ(first_line_after(report, "got="), std::to_string(MOTIONS + 3));
  EXPECT_EQ(pongs, MOTIONS + 2);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, M(M::PairingPending{link->code}));
}

TEST(InputLinkProcesses, WrongPrologueFailsOnBothSidesWithTheirTexts) {
  auto listener = net::TcpListener::bind(vendaro::testing::loopback_address(0), 16);
  ASSERT_TRUE(listener.has_value());
  static const std::array<std::uint8_t, 16> other = {'S', 'o', 'm', 'e', 'o', 'n', 'e', 'E',
                                                     'l', 's', 'e', 's', 'L', 'i', 'n', 'k'};
  LinkOptions theirs;
  theirs.port = listener->local_port();
  theirs.prologue = other;
  ChildProcess child([&] { return serve_one(*listener, theirs); });
  LinkOptions ours;
  ours.port = listener->local_port();
  auto link = connect_secure_link("127.0.0.1", test::make_identity(), "me", ours);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), "Handshake failed: decryption failed");
  EXPECT_EQ(first_line_after(child.result(), "error="),
            "Handshake I/O: failed to fill whole buffer");
}

TEST(InputLinkProcesses, OldVersionFailsWithTheUpdateText) {
  auto listener = net::TcpListener::bind(vendaro::testing::loopback_address(0), 16);
  ASSERT_TRUE(listener.has_value());
  LinkOptions old;
  old.port = listener->local_port();
  old.version = 1;
  ChildProcess child([&] { return serve_one(*listener, old); });
  LinkOptions ours;
  ours.port = listener->local_port();
  auto link = connect_secure_link("127.0.0.1", test::make_identity(), "me", ours);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), "Peer speaks input protocol 1, this device 2; update both");
  child.result();
}

TEST(InputLinkProcesses, APeerWithoutAStaticKeyIsRefused) {
  auto listener = net::TcpListener::bind(vendaro::testing::loopback_address(0), 16);
  ASSERT_TRUE(listener.has_value());
  auto port = listener->local_port();
  // The child dials and offers, in place of its static key, a key nobody holds.
  ChildProcess child([port] {
    auto s =
        net::TcpStream::connect(vendaro::testing::loopback_address(port), std::chrono::seconds(2));
    if (!s) return std::string("error=") + s.error().text;
    s->set_read_timeout(std::chrono::seconds(5));
    noise::Key none{};
    auto r = test::raw_initiator_offering(*s, none);
    return std::string(r ? "sent\n" : "error=" + r.error() + "\n");
  });
  auto conn = listener->accept(std::chrono::seconds(5));
  ASSERT_TRUE(conn && *conn);
  auto link = secure_handshake(std::move((*conn)->stream), test::make_identity(), "me", false);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), "Handshake failed: invalid public key");
  EXPECT_EQ(child.result(), "sent\n");
}

}  // namespace
}  // namespace vendaro::input
