// The sender, device-list and virtual-microphone commands of a test host in its own network
// namespace, capturing from a real PulseAudio server and streaming to a test receiver that runs
// on the namespace's loopback with the real ports.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "audio/wire/datagram.h"
#include "audio/wire/handshake.h"
#include "core/json.h"
#include "helpers/netns.h"
#include "helpers/pulse_server.h"
#include "helpers/testhost.h"
#include "net/tcp.h"
#include "support/temp_dir.h"
#include "unit/audio/helpers/test_receiver.h"

namespace vendaro::test {
namespace {

using namespace std::chrono_literals;
using audio::test::TestReceiver;

std::string text_of(const core::json::Value* f) {
  if (f == nullptr) return "<missing>";
  if (f->type == core::json::Type::Null) return "null";
  if (f->type == core::json::Type::String) return f->str;
  if (f->type == core::json::Type::Bool) return f->boolean ? "true" : "false";
  return "<other>";
}

std::string field(const std::string& json, std::string_view key) {
  auto v = core::json::parse(json);
  if (!v || v->type != core::json::Type::Object) return "<not an object: " + json + ">";
  return text_of(v->find(key));
}

std::string quoted(const std::string& text) {
  return core::json::quote_string(text);
}

class SenderCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
    if (auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
    auto server = PulseServer::start({{"a", "SinkA"}, {"b", "SinkB"}});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    auto ns = LoneNetns::create("vd-tx");
    ASSERT_TRUE(ns) << ns.error();
    ns_ = std::move(*ns);
    auto host = TestHost::start(ns_->name(), work_.path(), {{"PULSE_SERVER", server_->address()}});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    auto made = run_in_netns(ns_->name(), [&] {
      audio::test::TestReceiverOptions o;
      o.handshake_port = audio::AUDIO_HANDSHAKE_PORT;
      o.udp_port = audio::AUDIO_UDP_PORT;
      rx_ = std::make_unique<TestReceiver>(o);
    });
    ASSERT_TRUE(made) << made.error();
  }

  void TearDown() override {
    if (player_.joinable()) player_.join();
    rx_.reset();
  }

  HostAnswer invoke(const std::string& command, const std::string& args = "{}") {
    return host_->invoke(command, args);
  }

  // One field of a sender's status as the stream information shows it.
  std::string sender_field(const std::string& id, std::string_view key) {
    auto info = invoke("get_stream_info");
    auto v = core::json::parse(info.body);
    if (!v || v->find("senders") == nullptr) return "<no stream info: " + info.body + ">";
    for (const auto& s : v->find("senders")->items) {
      if (text_of(s.find("id")) == id) return text_of(s.find(key));
    }
    return "<no sender>";
  }

  void play_tone(double seconds) {
    auto path = server_->runtime_dir() / "tone.raw";
    ASSERT_TRUE(write_tone_file(path, 1000, 0.5f, seconds));
    player_ = std::thread([path, env = server_->client_env(), seconds] {
      run_process({"pacat", "--playback", "--raw", "--device=a", "--format=float32le",
                   "--rate=48000", "--channels=2", path.string()},
                  env, std::chrono::milliseconds(int(seconds * 1000) + 5000));
    });
  }

  testing::TempDir work_;
  std::unique_ptr<PulseServer> server_;
  std::unique_ptr<LoneNetns> ns_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<TestReceiver> rx_;
  std::thread player_;
};

TEST_F(SenderCommandsTest, DeviceListsNameTheServersDevices) {
  const std::string system_default =
      R"({"id":"default","name":"System Default","is_loopback":false})";
  const std::string inputs_json =
      "[" + system_default +
      R"j(,{"id":"wasapi_loopback:SinkA","name":"SinkA (Loopback)","is_loopback":true})j"
      R"j(,{"id":"wasapi_loopback:SinkB","name":"SinkB (Loopback)","is_loopback":true}])j";
  const std::string outputs_json = "[" + system_default +
                                   R"(,{"id":"output:SinkA","name":"SinkA","is_loopback":false})"
                                   R"(,{"id":"output:SinkB","name":"SinkB","is_loopback":false}])";
  const std::string mic_json = R"({"id":"input:Desk Mic","name":"Desk Mic","is_loopback":false})";
  auto inputs = invoke("get_input_devices");
  EXPECT_EQ(inputs.status, 200);
  EXPECT_EQ(inputs.body, inputs_json);
  auto outputs = invoke("get_output_devices");
  EXPECT_EQ(outputs.status, 200);
  EXPECT_EQ(outputs.body, outputs_json);

  ASSERT_TRUE(server_->load_null_source("mic1", "Desk Mic"));
  inputs = invoke("get_input_devices");
  EXPECT_NE(inputs.body.find(mic_json), std::string::npos) << inputs.body;
}

TEST_F(SenderCommandsTest, VirtualMicrophoneAnswersItsFixedTexts) {
  const std::string status =
      R"({"is_active":false,"sink_name":null,"source_name":null,)"
      R"j("display_name":"Vendaro Virtual Microphone (not supported)","is_default":false})j";
  EXPECT_EQ(invoke("get_virtual_mic_status").body, status);
  for (int i = 0; i < 2; ++i) {
    auto created = invoke("create_virtual_mic");
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body,
              quoted("Virtual microphone is not supported on this platform or build"));
  }
  EXPECT_EQ(invoke("destroy_virtual_mic").body, "null");
  EXPECT_EQ(invoke("get_virtual_mic_device_id").body, "null");
  auto as_default = invoke("set_virtual_mic_as_default");
  EXPECT_EQ(as_default.status, 400);
  EXPECT_EQ(as_default.body,
            quoted("Setting default input device is not supported on this platform"));
  EXPECT_EQ(invoke("get_virtual_mic_status").body, status);

  EXPECT_EQ(host_->quit(), 0);
  std::string log = testing::read_file(host_->log_path());
  const std::string warning =
      "[APP] Failed to create virtual microphone: Virtual microphone is not supported on this "
      "platform or build";
  auto first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "once per start";
}

TEST_F(SenderCommandsTest, AddUpdateStartStreamAndStop) {
  auto added = invoke("add_sender");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = field(added.body, "id");
  EXPECT_EQ(id.rfind("tx-", 0), 0u);
  EXPECT_EQ(added.body, R"({"id":")" + id +
                            R"(","label":"Sender 1","target_ip":null,"target_hostname":null,)"
                            R"("target_endpoint_id":null,"target_endpoint_label":null,)"
                            R"("input_device_id":null,"channels":"auto","use_manual_ip":false,)"
                            R"("auto_start":false,"volume":1.0,"running":false,"status":"idle",)"
                            R"("last_error":null})");

  auto config = [&](const std::string& label, const std::string& target,
                    const std::string& channels, const std::string& volume) {
    return R"({"config":{"id":")" + id + R"(","label":")" + label + R"(","target_ip":)" + target +
           R"(,"target_endpoint_id":)" + (target == "null" ? "null" : "\"rx-test\"") +
           R"(,"input_device_id":"wasapi_loopback:SinkA","channels":")" + channels +
           R"(","volume":)" + volume + "}}";
  };
  auto updated = invoke("update_sender", config("Desk", "null", "stereo", "2"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(field(updated.body, "label"), "Desk");
  EXPECT_NE(updated.body.find(R"("channels":"stereo","use_manual_ip":false,"auto_start":false,)"
                              R"("volume":1.5,)"),
            std::string::npos)
      << updated.body;

  // The command's own checks come before anything is touched.
  const struct {
    std::string args;
    std::string error;
  } refused[] = {
      {R"({"id":")" + id + R"(","targetIp":" 127.0.0.1","destinationId":"rx-test"})",
       "Invalid IP address:  127.0.0.1"},
      {R"({"id":")" + id + R"(","targetIp":"192.168.001.020","destinationId":""})",
       "Invalid IP address: 192.168.001.020"},
      {R"({"id":")" + id + R"(","targetIp":"[fe80::1]","destinationId":"rx"})",
       "Invalid IP address: [fe80::1]"},
      {R"({"id":")" + id + R"(","targetIp":"127.0.0.1","destinationId":" \t "})",
       "Select a destination receiver on the remote device"},
      {R"({"id":"tx-nope","targetIp":"127.0.0.1","destinationId":"rx-test"})",
       "Unknown sender: tx-nope"},
      {R"({"id":")" + id + R"(","targetIp":"127.0.0.1"})",
       "invalid args `destinationId` for command `start_sender`: command start_sender missing "
       "required key destinationId"},
  };
  for (const auto& r : refused) {
    auto answer = invoke("start_sender", r.args);
    EXPECT_EQ(answer.status, 400) << r.args;
    EXPECT_EQ(answer.body, quoted(r.error)) << r.args;
  }
  EXPECT_EQ(sender_field(id, "target_ip"), "null") << "a refused start stores nothing";
  EXPECT_EQ(sender_field(id, "target_endpoint_id"), "null");
  EXPECT_EQ(invoke("stop_sender", R"({"id":")" + id + R"("})").body,
            quoted("Sender is not running"));

  play_tone(5);
  auto started =
      invoke("start_sender", R"({"id":")" + id +
                                 R"(","targetIp":"127.0.0.1","destinationId":" rx-test ",)"
                                 R"("deviceId":"wasapi_loopback:SinkA"})");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, quoted("Connecting to 127.0.0.1"));

  // The status as update_sender answers it; a new label is allowed while streaming.
  std::string status;
  ASSERT_TRUE(TestReceiver::wait(
      [&] {
        status = invoke("update_sender", config("Desk 2", "\"127.0.0.1\"", "stereo", "1")).body;
        return field(status, "status") == "streaming";
      },
      5s))
      << status;
  EXPECT_EQ(field(status, "running"), "true");
  EXPECT_EQ(field(status, "target_endpoint_id"), "rx-test");
  EXPECT_EQ(field(status, "last_error"), "null");

  ASSERT_TRUE(rx_->wait_sessions(1, 5s));
  ASSERT_TRUE(TestReceiver::wait([&] { return rx_->sessions()[0].info.has_value(); }, 5s));
  EXPECT_EQ(*rx_->sessions()[0].info, (audio::SenderInfo{id, "Desk"}))
      << "the label at the start is announced";
  ASSERT_TRUE(rx_->wait_packets(150, 5s));
  auto packets = rx_->packets();
  for (std::size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(packets[i].sequence, i);
  auto heard = audio::test::decode_packets(packets);
  std::vector<float> last(heard.end() - 50 * audio::FRAME_SAMPLES, heard.end());
  EXPECT_NEAR(audio::test::tone_frequency(last, 0), 1000.0, 20.0);

  auto changed = invoke("update_sender", config("Desk 2", "\"127.0.0.1\"", "mono", "1"));
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(changed.body,
            quoted("Stop the sender before changing its target, input device or channels"));
  auto again = invoke("start_sender",
                      R"({"id":")" + id + R"(","targetIp":"127.0.0.1","destinationId":"rx-test"})");
  EXPECT_EQ(again.body, quoted("Sender is already running"));

  EXPECT_EQ(invoke("stop_sender", R"({"id":")" + id + R"("})").body, quoted("Sender stopped"));
  status = invoke("update_sender", config("Desk 2", "\"127.0.0.1\"", "mono", "1")).body;
  EXPECT_EQ(field(status, "status"), "idle") << status;
  EXPECT_EQ(field(status, "running"), "false");
  EXPECT_EQ(invoke("stop_sender", R"({"id":")" + id + R"("})").body,
            quoted("Sender is not running"));
  EXPECT_EQ(invoke("remove_sender", R"({"id":")" + id + R"("})").body, "null");
  EXPECT_EQ(invoke("remove_sender", R"({"id":")" + id + R"("})").body, "null");
  EXPECT_EQ(invoke("stop_sender", R"({"id":")" + id + R"("})").body,
            quoted("Unknown sender: " + id));
  EXPECT_EQ(host_->quit(), 0);
}

TEST_F(SenderCommandsTest, AFatalErrorReachesLastErrorAndQuitStopsStreams) {
  auto id = field(invoke("add_sender").body, "id");
  auto started =
      invoke("start_sender", R"({"id":")" + id + R"(","targetIp":"127.0.0.1",)" +
                                 R"("destinationId":")" + std::string(65, 'r') + R"("})");
  EXPECT_EQ(started.body, quoted("Connecting to 127.0.0.1"));
  ASSERT_TRUE(TestReceiver::wait([&] { return sender_field(id, "status") == "idle"; }, 5s));
  EXPECT_EQ(sender_field(id, "last_error"), "Destination receiver id is too long");
  EXPECT_EQ(sender_field(id, "running"), "false");
  EXPECT_EQ(invoke("stop_sender", R"({"id":")" + id + R"("})").body, quoted("Sender stopped"));

  // A streaming sender is stopped by the orderly exit.
  auto second = field(invoke("add_sender").body, "id");
  EXPECT_EQ(invoke("start_sender", R"({"id":")" + second +
                                       R"(","targetIp":"127.0.0.1","destinationId":"rx-test",)"
                                       R"("deviceId":"wasapi_loopback:SinkB"})")
                .body,
            quoted("Connecting to 127.0.0.1"));
  ASSERT_TRUE(rx_->wait_packets(20, 5s));
  EXPECT_EQ(host_->quit(), 0);
  std::string log = testing::read_file(host_->log_path());
  EXPECT_NE(log.find("[SENDER] Stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("[SENDER] Worker stopped"), std::string::npos) << log;
}

// A stop that waits seconds for its worker (the receiver accepted and never answers) holds only
// the senders: commands beside it that need no sender answer at once, each on a pool thread of
// its own.
TEST_F(SenderCommandsTest, QuickCommandsBesideASlowStopAnswerAtOnce) {
  rx_.reset();
  std::unique_ptr<net::TcpListener> mute;
  ASSERT_TRUE(run_in_netns(ns_->name(), [&] {
    auto l = net::TcpListener::bind(*net::SocketAddress::parse("0.0.0.0:45680"), 8);
    ASSERT_TRUE(l) << l.error().text;
    mute = std::make_unique<net::TcpListener>(std::move(*l));
  }));
  std::vector<net::TcpStream> held;
  std::atomic<int> dialled{0};
  std::atomic<bool> accepting{true};
  std::thread acceptor([&] {
    while (accepting) {
      auto a = mute->accept(std::chrono::milliseconds(20));
      if (!a || !*a) continue;
      held.push_back(std::move((*a)->stream));
      ++dialled;
    }
  });
  struct Joined {
    std::atomic<bool>& run;
    std::thread& thread;
    ~Joined() {
      run = false;
      thread.join();
    }
  } joined{accepting, acceptor};
  const std::string id = field(invoke("add_sender").body, "id");
  ASSERT_EQ(invoke("start_sender",
                   R"({"id":")" + id + R"(","targetIp":"127.0.0.1","destinationId":"rx-test"})")
                .status,
            200);
  ASSERT_TRUE(TestReceiver::wait([&] { return dialled.load() > 0; }, 5s)) << "never dialled";
  std::this_thread::sleep_for(200ms);  // the worker now waits for the reply

  using Clock = std::chrono::steady_clock;
  const auto sent = Clock::now();
  std::thread stop(
      [&] { EXPECT_EQ(invoke("stop_sender", R"({"id":")" + id + R"("})").status, 200); });
  std::vector<std::thread> quick;
  std::vector<double> took(8, -1);
  for (std::size_t i = 0; i < took.size(); ++i) {
    quick.emplace_back([&, i] {
      const char* command = i % 2 ? "get_output_devices" : "get_virtual_mic_status";
      EXPECT_EQ(invoke(command).status, 200) << command;
      took[i] = std::chrono::duration<double>(Clock::now() - sent).count();
    });
  }
  for (auto& t : quick) t.join();
  stop.join();
  const double stop_took = std::chrono::duration<double>(Clock::now() - sent).count();
  const double slowest = *std::max_element(took.begin(), took.end());
  std::cout << "[ pool ] stop_sender " << stop_took << " s; the slowest of 8 commands beside it "
            << slowest << " s\n";
  EXPECT_GT(stop_took, 1.0) << "the stop did wait for its worker";
  EXPECT_LT(slowest, stop_took / 2) << "a quick command waited for the stop";
}

}  // namespace
}  // namespace vendaro::test
