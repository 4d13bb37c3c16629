// Audio from one machine to another: two test hosts in network namespaces joined by a veth pair,
// sharing one PulseAudio server. Host a's sender captures the loopback of sink A (or C), host b's
// receiver plays into sink B; the test plays tones into A and C and records B.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "audio/backend/devices.h"
#include "audio/backend/pulse_host.h"
#include "audio/wire/control_link.h"
#include "audio/wire/handshake.h"
#include "core/json.h"
#include "helpers/audio_signal.h"
#include "helpers/impaired_link.h"
#include "helpers/netns.h"
#include "helpers/pulse_server.h"
#include "helpers/testhost.h"
#include "net/tcp.h"
#include "support/loopback.h"
#include "support/tone.h"
#include "support/wait.h"

namespace vendaro::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vendaro::testing::longest_silence;
using vendaro::testing::median_tone_amplitude;

// Each try asks a test host over its command bridge: not too often.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return vendaro::testing::eventually(cond, limit, 50ms);
}

const core::json::Value* member(const core::json::Value& v, std::string_view key) {
  for (const auto& [k, val] : v.members)
    if (k == key) return &val;
  return nullptr;
}

std::string id_of(const HostAnswer& a) {
  auto v = core::json::parse(a.body);
  if (!v) return {};
  const auto* id = member(*v, "id");
  return id ? id->str : std::string();
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines of a log holding `prefix` and ending with `suffix`.
std::size_t count_lines(const std::string& log, std::string_view prefix, std::string_view suffix) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    n += line.find(prefix) != std::string::npos && line.ends_with(suffix);
  }
  return n;
}

// Whether 0.0.0.0:port can be bound in `ns` as the hub binds it.
bool port_free(const std::string& ns, int type, std::uint16_t port) {
  bool ok = false;
  auto ran = run_in_netns(ns, [&] {
    ok = vendaro::testing::can_bind(type,
                                    *net::SocketAddress::parse("0.0.0.0:" + std::to_string(port)));
  });
  return ran && ok;
}

class AudioNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
    auto server = PulseServer::start({{"a", "SinkA"}, {"b", "SinkB"}, {"c", "SinkC"}});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    auto made = NetnsPair::create("vaud");
    ASSERT_TRUE(made) << made.error();
    pair_ = std::move(*made);
    work_ = std::filesystem::temp_directory_path() /
            ("vendaro-audio-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(work_);
    a_ = start_host(pair_->a(), "host-a");
    b_ = start_host(pair_->b(), "host-b");
  }

  void TearDown() override {
    if (HasFailure()) {
      if (a_) std::cerr << "---- host a ----\n" << read_file(a_->log_path());
      if (b_) std::cerr << "---- host b ----\n" << read_file(b_->log_path());
    }
    for (auto* h : {&a_, &b_}) {
      if (*h) {
        EXPECT_EQ((*h)->quit(), 0);
      }
      h->reset();
    }
    pair_.reset();
    server_.reset();
    if (!HasFailure()) std::filesystem::remove_all(work_);
  }

  std::unique_ptr<TestHost> start_host(const std::string& ns, const std::string& name) {
    std::map<std::string, std::string> env{{"COMPUTERNAME", name},
                                           {"PULSE_SERVER", server_->address()}};
    for (const auto& e : server_->client_env()) {
      auto eq = e.find('=');
      env.emplace(e.substr(0, eq), e.substr(eq + 1));
    }
    auto host = TestHost::start(ns, work_ / name, env);
    if (!host) ADD_FAILURE() << host.error();
    return host ? std::move(*host) : nullptr;
  }

  static HostAnswer call(TestHost& h, const std::string& command, const std::string& args = "{}") {
    auto a = h.invoke(command, args);
    EXPECT_EQ(a.status, 200) << command << " " << args << ": " << a.body;
    return a;
  }

  // A receiver on b playing into sink B.
  std::string start_receiver(float volume = 1.0f) {
    auto rx = id_of(call(*b_, "add_receiver", R"({"deviceId": "output:SinkB"})"));
    call(*b_, "update_receiver",
         R"({"config": {"id": ")" + rx +
             R"(", "label": "Speakers B", "output_device_id": )"
             R"("output:SinkB", "volume": )" +
             std::to_string(volume) + "}}");
    EXPECT_EQ(call(*b_, "start_receiver", R"({"id": ")" + rx + R"("})").body,
              "\"Receiver started\"");
    return rx;
  }

  // A sender on a capturing the loopback of `sink` ("SinkA").
  std::string start_sender(const std::string& rx, const std::string& sink, float volume = 1.0f) {
    auto tx = id_of(call(*a_, "add_sender"));
    if (volume != 1.0f) {
      call(*a_, "update_sender",
           R"({"config": {"id": ")" + tx + R"(", "volume": )" + std::to_string(volume) + "}}");
    }
    EXPECT_EQ(call(*a_, "start_sender",
                   R"({"id": ")" + tx + R"(", "targetIp": "10.77.0.2", "destinationId": ")" + rx +
                       R"(", "deviceId": "wasapi_loopback:)" + sink + R"("})")
                  .body,
              "\"Connecting to 10.77.0.2\"");
    return tx;
  }

  std::optional<core::json::Value> stream_info(TestHost& h) {
    auto a = call(h, "get_stream_info");
    auto v = core::json::parse(a.body);
    if (!v) return std::nullopt;
    return std::move(*v);
  }

  // Waits until b lists `count` identified inbound streams and a's senders all stream.
  bool wait_streaming(std::size_t count) {
    return eventually(
        [&] {
          auto b = stream_info(*b_);
          auto a = stream_info(*a_);
          if (!a || !b) return false;
          const auto& rx = member(*b, "receivers")->items;
          std::size_t identified = 0;
          for (const auto& r : rx) {
            for (const auto& s : member(r, "inbound_streams")->items) {
              identified += member(s, "sender_label")->type == core::json::Type::String;
            }
          }
          bool all_streaming = true;
          for (const auto& s : member(*a, "senders")->items) {
            all_streaming = all_streaming && member(s, "status")->str == "streaming";
          }
          return identified == count && all_streaming;
        },
        15s);
  }

  audio::backend::DevicePtr output(const std::string& name) {
    auto d = audio::resolve_output_device("output:" + name, pulse_);
    if (!d) throw std::runtime_error(d.error());
    return *d;
  }
  // Records what plays into sink B.
  std::unique_ptr<Recorder> record_b() { return std::make_unique<Recorder>(output("SinkB")); }

  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<NetnsPair> pair_;
  std::filesystem::path work_;
  std::unique_ptr<TestHost> a_;
  std::unique_ptr<TestHost> b_;
  audio::backend::PulseHost pulse_;
};

TEST_F(AudioNetns, ToneTravelsFromSinkAToSinkB) {
  const auto rx = start_receiver();
  const auto tx = start_sender(rx, "SinkA");
  ASSERT_TRUE(wait_streaming(1));

  auto recorder = record_b();
  {
    TonePlayer tone(output("SinkA"), 1000, 0.5f);
    std::this_thread::sleep_for(3500ms);
  }
  const auto heard = last_seconds(recorder->left(), 2.5);
  ASSERT_GT(heard.size(), 60000u);

  EXPECT_NEAR(median_tone_amplitude(heard, 1000), 0.5, 0.05) << "the level arrives unchanged";
  // The tone's purity is judged where it came through intact; the blocks where the capture or
  // the playback dropped audio (a loaded machine) are reported apart.
  const auto intact = vendaro::testing::intact_blocks(heard, 9600);
  const std::size_t blocks = heard.size() / 9600;
  std::cout << "[ tone   ] " << blocks - intact.size() << " of " << blocks
            << " blocks of 200 ms broken\n";
  ASSERT_FALSE(intact.empty()) << "the tone was broken in every block";
  EXPECT_LT(vendaro::testing::median_band_amplitude(intact, 800), 0.02);
  EXPECT_LT(vendaro::testing::median_band_amplitude(intact, 1200), 0.02);

  auto info = stream_info(*b_);
  ASSERT_TRUE(info);
  EXPECT_EQ(member(*info, "inbound_sessions")->u, 1u);
  EXPECT_GE(member(*info, "latency_ms")->u, 20u);
  EXPECT_TRUE(member(*info, "any_receiver_running")->boolean);
  const auto& r = member(*info, "receivers")->items.at(0);
  EXPECT_EQ(member(r, "id")->str, rx);
  EXPECT_TRUE(member(r, "running")->boolean);
  EXPECT_GE(member(r, "latency_ms")->u, 20u);
  core::json::Writer w;
  w.begin_object().key("peer_ip").string("10.77.0.1").key("sender_id").string(tx);
  w.key("sender_label").string("Sender 1").end_object();
  const auto streams = member(r, "inbound_streams");
  ASSERT_EQ(streams->items.size(), 1u);
  EXPECT_NE(call(*b_, "get_stream_info").body.find(R"("inbound_streams":[)" + w.take() + "]"),
            std::string::npos);
  std::cout << "[ stream ] b shows latency " << member(*info, "latency_ms")->u << " ms\n";
}

TEST_F(AudioNetns, TwoSendersMixedThenTheStopFreesEverything) {
  const auto rx = start_receiver(0.8f);
  start_sender(rx, "SinkA", 1.0f);
  start_sender(rx, "SinkC", 0.4f);
  ASSERT_TRUE(wait_streaming(2));

  auto recorder = record_b();
  {
    TonePlayer low(output("SinkA"), 440, 0.3f);
    TonePlayer high(output("SinkC"), 1000, 0.3f);
    std::this_thread::sleep_for(3500ms);
  }
  const auto heard = last_seconds(recorder->left(), 2.5);
  std::cout << "[ mix    ] 440 Hz at " << median_tone_amplitude(heard, 440) << ", 1000 Hz at "
            << median_tone_amplitude(heard, 1000) << "\n";
  EXPECT_NEAR(median_tone_amplitude(heard, 440), 0.3 * 1.0 * 0.8, 0.03);
  EXPECT_NEAR(median_tone_amplitude(heard, 1000), 0.3 * 0.4 * 0.8, 0.015);

  // Fourteen more streams from the audio core fill the table; the seventeenth is refused.
  std::vector<audio::SenderSession> extra;
  auto ran = run_in_netns(pair_->a(), [&] {
    for (int i = 0; i < 15; ++i) {
      auto s = audio::sender_handshake("10.77.0.2", rx);
      ASSERT_TRUE(s) << s.error().message;
      ASSERT_TRUE(audio::send_sender_info(s->control_link, s->session_key,
                                          {"tx-core-" + std::to_string(i), "Core"}));
      extra.push_back(std::move(*s));
      if (i == 13) {
        ASSERT_TRUE(
            eventually([&] { return member(*stream_info(*b_), "inbound_sessions")->u == 16; }, 5s));
      }
    }
  });
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(extra.size(), 15u);
  {
    // Closed with its identity unread, the link may end in a reset rather than an orderly end.
    auto& refused = extra.back().control_link;
    (void)refused.set_read_timeout(3s);
    std::uint8_t byte = 0;
    auto r = refused.read_some({&byte, 1});
    EXPECT_TRUE(r ? *r == 0 : !r.error().is_transient()) << "the 17th stream's link closes";
    extra.pop_back();
  }
  EXPECT_EQ(member(*stream_info(*b_), "inbound_sessions")->u, 16u);
  EXPECT_TRUE(eventually(
      [&] {
        return read_file(b_->log_path())
                   .find(
                       "[RECEIVER] Too many streams; dropping one from "
                       "10.77.0.1:") != std::string::npos;
      },
      3s));

  // Stopping the receiver closes every sender's link at once.
  const auto stop_at = Clock::now();
  EXPECT_EQ(call(*b_, "stop_receiver", R"({"id": ")" + rx + R"("})").body, "\"Receiver stopped\"");
  std::vector<pollfd> fds;
  for (auto& s : extra) fds.push_back({s.control_link.fd(), POLLIN, 0});
  std::size_t closed = 0;
  auto last_close = stop_at;
  while (closed < fds.size() && Clock::now() - stop_at < 3s) {
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd >= 0 && p.revents != 0) {
        p.fd = -1;
        ++closed;
        last_close = Clock::now();
      }
    }
  }
  const auto close_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(last_close - stop_at).count();
  std::cout << "[ stop   ] all " << closed << " links closed " << close_ms
            << " ms after the stop was asked\n";
  EXPECT_EQ(closed, fds.size());
  EXPECT_LT(close_ms, 600);
  EXPECT_TRUE(port_free(pair_->b(), SOCK_DGRAM, 45678));
  EXPECT_TRUE(port_free(pair_->b(), SOCK_STREAM, 45680));
  EXPECT_TRUE(eventually(
      [&] {
        return count_lines(read_file(a_->log_path()), "[SENDER] Receiver control link closed",
                           "closed") >= 2;
      },
      3s))
      << "both real senders saw their links close";
  auto info = stream_info(*b_);
  EXPECT_EQ(member(*info, "inbound_sessions")->u, 0u);
  EXPECT_EQ(member(*info, "latency_ms")->u, 0u);
  EXPECT_FALSE(member(*info, "any_receiver_running")->boolean);
}

TEST_F(AudioNetns, LossAndJitterAreConcealedWithoutAReset) {
  const auto rx = start_receiver();
  start_sender(rx, "SinkA");
  ASSERT_TRUE(wait_streaming(1));
  // netem on a's adapter when the kernel has it; otherwise the same loss and jitter applied by
  // the test on a path through TUN devices.
  std::unique_ptr<ImpairedLink> impaired;
  if (run_command("ip netns exec " + pair_->a() +
                  " tc qdisc add dev eth0 root netem delay 10ms 10ms loss 5% 2>/dev/null") == 0) {
    std::cout << "[ netem  ] tc netem on " << pair_->a() << " eth0\n";
  } else {
    auto link = ImpairedLink::create(*pair_, Impairment{});
    ASSERT_TRUE(link) << link.error();
    impaired = std::move(*link);
    std::cout << "[ netem  ] no netem in this kernel: loss and jitter through TUN devices\n";
  }

  auto recorder = record_b();
  {
    TonePlayer tone(output("SinkA"), 1000, 0.5f);
    std::this_thread::sleep_for(7s);
  }
  const auto heard = last_seconds(recorder->left(), 5.0);
  EXPECT_NEAR(median_tone_amplitude(heard, 1000), 0.5, 0.08) << "the tone keeps playing";
  // A reset would silence the stream for more than 100 ms (the stall that causes it) and then
  // for as long as it takes to buffer again.
  const auto gap = longest_silence(heard);
  EXPECT_LT(gap, 4800u) << "no reset";

  auto info = stream_info(*b_);
  EXPECT_EQ(member(*info, "inbound_sessions")->u, 1u) << "the same stream, no reconnection";
  const auto latency = member(*info, "latency_ms")->u;
  const auto log = read_file(b_->log_path());
  EXPECT_EQ(count_lines(log, "[RECEIVER] Stream ", " closed"), 0u) << "no stream closed";
  const auto stats = log.rfind("[RECEIVER] output:SinkB: last 5 s: ");
  ASSERT_NE(stats, std::string::npos) << log;
  const auto line = log.substr(stats, log.find('\n', stats) - stats);
  std::cout << "[ netem  ] " << line << "; latency " << latency << " ms; longest gap " << gap / 48
            << " ms";
  if (impaired)
    std::cout << "; " << impaired->dropped() << " of "
              << impaired->dropped() + impaired->forwarded() << " packets dropped";
  std::cout << "\n";
  EXPECT_EQ(line.find(": 0 packets lost"), std::string::npos) << "losses were concealed";
  EXPECT_EQ(read_file(a_->log_path()).find("[SENDER] Receiver control link closed"),
            std::string::npos);
}

TEST_F(AudioNetns, TakenUdpPortFailsTheStartAndLeavesNoHub) {
  // Another program holds UDP port 45678 on b.
  int held = -1;
  ASSERT_TRUE(run_in_netns(pair_->b(), [&] {
    held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(45678);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }));
  const auto rx = id_of(call(*b_, "add_receiver", R"({"deviceId": "output:SinkB"})"));
  auto refused = b_->invoke("start_receiver", R"({"id": ")" + rx + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "\"Failed to bind UDP port 45678: Address already in use (os error 98). Is another "
            "copy of Vendaro running?\"");
  auto info = stream_info(*b_);
  EXPECT_FALSE(member(*info, "any_receiver_running")->boolean);
  EXPECT_EQ(member(*info, "latency_ms")->u, 20u) << "a failed hub start leaves 20";
  EXPECT_TRUE(port_free(pair_->b(), SOCK_STREAM, 45680)) << "the listener was closed again";

  ::close(held);
  EXPECT_EQ(call(*b_, "start_receiver", R"({"id": ")" + rx + R"("})").body, "\"Receiver started\"");
  // Removing the running receiver stops it and, as the last one, the hub.
  EXPECT_EQ(call(*b_, "remove_receiver", R"({"id": ")" + rx + R"("})").body, "null");
  info = stream_info(*b_);
  EXPECT_TRUE(member(*info, "receivers")->items.empty());
  EXPECT_EQ(member(*info, "latency_ms")->u, 0u);
  EXPECT_TRUE(port_free(pair_->b(), SOCK_DGRAM, 45678));
}

// Seconds of CPU the process `pid` has used (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

TEST_F(AudioNetns, DribblingConnectionsDoNotLockOutARealSender) {
  const auto rx = start_receiver();
  // Twenty connections from a that send one byte a second and never finish a hello: more than
  // the handshake slots.
  std::vector<net::TcpStream> dribblers;
  ASSERT_TRUE(run_in_netns(pair_->a(), [&] {
    auto to = *net::SocketAddress::parse("10.77.0.2:45680");
    for (int i = 0; i < 20; ++i) {
      auto c = net::TcpStream::connect(to, 2s);
      ASSERT_TRUE(c) << c.error().text;
      dribblers.push_back(std::move(*c));
    }
  }));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      const std::uint8_t byte = 'V';
      for (auto& d : dribblers) {
        if (d.is_open() && !d.write_all({&byte, 1})) d.close();
      }
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);
  const auto started = Clock::now();
  start_sender(rx, "SinkA");
  const bool streaming = wait_streaming(1);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  stop = true;
  drip.join();
  EXPECT_TRUE(streaming) << "the real sender got a handshake slot";
  std::cout << "[ handshake ] real sender streaming after " << took.count()
            << " ms beside 20 dribbling connections\n";
  EXPECT_GE(count_lines(read_file(b_->log_path()), "[HANDSHAKE] Failed from 10.77.0.1:",
                        "Handshake read failed: Resource temporarily unavailable (os error 11)"),
            1u)
      << "dribblers lose their slot at the deadline";
}

TEST_F(AudioNetns, FloodedControlLinksCostLittleAndLeaveOtherStreamsAlone) {
  const auto rx = start_receiver();
  start_sender(rx, "SinkA");
  ASSERT_TRUE(wait_streaming(1));

  // Two more streams from a whose senders pour bytes into their control links.
  std::vector<audio::SenderSession> floods;
  ASSERT_TRUE(run_in_netns(pair_->a(), [&] {
    for (int i = 0; i < 2; ++i) {
      auto s = audio::sender_handshake("10.77.0.2", rx);
      ASSERT_TRUE(s) << s.error().message;
      floods.push_back(std::move(*s));
    }
  }));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> poured{0};
  std::vector<std::thread> pourers;
  for (auto& f : floods) {
    pourers.emplace_back([&, link = &f.control_link] {
      std::vector<std::uint8_t> junk(64 * 1024, 0x5A);
      while (!stop) {
        link->set_write_timeout(200ms);
        if (link->write_all(junk)) poured += junk.size();
      }
    });
  }

  const pid_t receiver = b_->process().pid();
  auto recorder = record_b();
  const double cpu_before = cpu_seconds(receiver);
  const auto wall_before = Clock::now();
  {
    TonePlayer tone(output("SinkA"), 1000, 0.5f);
    std::this_thread::sleep_for(4s);
  }
  const double cpu = cpu_seconds(receiver) - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  stop = true;
  for (auto& t : pourers) t.join();

  const auto heard = last_seconds(recorder->left(), 2.5);
  ASSERT_GT(heard.size(), 60000u);
  EXPECT_NEAR(median_tone_amplitude(heard, 1000), 0.5, 0.05) << "the real stream plays on";
  std::cout << "[ control link ] receiver CPU " << 100.0 * cpu / wall
            << "% of a core with two flooding streams (" << poured.load() / 1024
            << " KiB accepted from them in " << wall << " s)\n";
  // The whole receiver, audio included; a watch reading the flood as it comes costs a core each.
  EXPECT_LT(cpu / wall, 0.5);
  auto info = stream_info(*b_);
  ASSERT_TRUE(info);
  EXPECT_EQ(member(member(*info, "receivers")->items.at(0), "inbound_streams")->items.size(), 3u)
      << "the flooding links stay open";
}

// Lines of /proc/<pid>/maps: every thread that ended without being joined keeps its stack and
// guard page mapped.
std::size_t mapping_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A peer that completes a handshake and closes at once, three thousand times in a row.
TEST_F(AudioNetns, ThousandsOfShortStreamsLeaveTheReceiversMemoryAlone) {
  const auto rx = start_receiver();
  const pid_t receiver = b_->process().pid();
  const std::size_t before = mapping_count(receiver);
  constexpr int STREAMS = 3000;
  int admitted = 0;
  const auto started = Clock::now();
  ASSERT_TRUE(run_in_netns(pair_->a(), [&] {
    for (int i = 0; i < STREAMS; ++i) {
      auto s = audio::sender_handshake("10.77.0.2", rx);
      if (!s) continue;
      ++admitted;
      s->control_link.close();
    }
  }));
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_TRUE(eventually(
      [&] {
        auto info = stream_info(*b_);
        return info && member(*info, "inbound_sessions")->u == 0;
      },
      20s));
  const std::size_t after = mapping_count(receiver);
  std::cout << "[ streams ] " << admitted << " of " << STREAMS << " handshakes in " << took
            << " s; receiver mappings " << before << " -> " << after << "\n";
  EXPECT_GE(admitted, STREAMS * 9 / 10);
  EXPECT_LT(after, before + 300) << "ended stream threads were left unjoined";
  // The page's commands still answer, and a real sender still streams.
  start_sender(rx, "SinkA");
  EXPECT_TRUE(wait_streaming(1));
}

// The receiving machine drops off the network without a close (no FIN, no RST): both ends
// notice, the sender goes back to connecting, and the stream comes back by itself once the
// network does.
TEST_F(AudioNetns, ACutNetworkIsNoticedAtBothEndsAndTheStreamResumes) {
  if (run_command("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft is not installed";
  const auto rx = start_receiver();
  start_sender(rx, "SinkA");
  ASSERT_TRUE(wait_streaming(1));
  const auto rules = work_ / "cut.nft";
  {
    std::ofstream out(rules);
    out << "table inet vendaro_cut {\n"
           "  chain input { type filter hook input priority 0; policy accept; iifname \"eth0\" "
           "drop; }\n"
           "  chain output { type filter hook output priority 0; policy accept; oifname \"eth0\" "
           "drop; }\n"
           "}\n";
  }
  const auto sender_status = [&] {
    auto a = stream_info(*a_);
    return a ? member(member(*a, "senders")->items.at(0), "status")->str : std::string();
  };
  const auto inbound = [&] {
    auto b = stream_info(*b_);
    return b ? member(*b, "inbound_sessions")->u : ~0ull;
  };
  const auto seconds_since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };

  ASSERT_EQ(run_command("ip netns exec " + pair_->b() + " nft -f " + rules.string()), 0);
  const auto cut = Clock::now();
  double sender_noticed = -1;
  double receiver_noticed = -1;
  eventually(
      [&] {
        if (sender_noticed < 0 && sender_status() == "connecting")
          sender_noticed = seconds_since(cut);
        if (receiver_noticed < 0 && inbound() == 0) receiver_noticed = seconds_since(cut);
        return sender_noticed >= 0 && receiver_noticed >= 0;
      },
      30s);
  EXPECT_GE(sender_noticed, 0) << "the sender still shows streaming";
  EXPECT_GE(receiver_noticed, 0) << "the receiver still holds the stream";
  EXPECT_LT(sender_noticed, 20);
  EXPECT_LT(receiver_noticed, 20);
  EXPECT_EQ(sender_status(), "connecting") << "the sender retries with its back-off";

  ASSERT_EQ(run_command("ip netns exec " + pair_->b() + " nft delete table inet vendaro_cut"), 0);
  const auto restored = Clock::now();
  const bool resumed = wait_streaming(1);
  const double resume = seconds_since(restored);
  std::cout << "[ cut ] sender noticed after " << sender_noticed << " s, receiver after "
            << receiver_noticed << " s; streaming again " << resume
            << " s after the network came back\n";
  EXPECT_TRUE(resumed);
  EXPECT_LT(resume, 20);
  EXPECT_GE(
      count_lines(read_file(b_->log_path()), "[HANDSHAKE] Control link error: ", "(TimedOut)"), 1u);
}

}  // namespace
}  // namespace vendaro::test
