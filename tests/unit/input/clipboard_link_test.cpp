// Clipboard chunks on a controller's link to a target: keys overtake a transfer in progress, and a
// link that cannot keep up holds only the newest transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "input/control/controller.h"
#include "input/control/link.h"
#include "support/loopback.h"
#include "unit/input/helpers/link_peers.h"
#include "unit/input/helpers/receiver_fixture.h"

namespace vendaro::input {
namespace {

using namespace std::chrono_literals;
using M = InputMessage;

std::vector<M> transfer(std::uint32_t id, std::uint32_t chunks) {
  std::vector<M> out;
  const std::uint32_t total = chunks * static_cast<std::uint32_t>(MAX_CLIPBOARD_CHUNK_BYTES);
  for (std::uint32_t i = 0; i < chunks; ++i) {
    std::vector<std::uint8_t> data(MAX_CLIPBOARD_CHUNK_BYTES, static_cast<std::uint8_t>(i));
    out.emplace_back(M::ClipboardChunk{id, 1, total, std::move(data)});
  }
  return out;
}

TEST(ClipboardOnTargetLink, KeysOvertakeAStalledTransferAndOnlyTheNewestTransferWaits) {
  LinkOptions patient;
  patient.link_timeout = 60s;
  const DeviceIdentity target_identity = test::make_identity();
  vendaro::testing::LoopbackListener listener;
  std::promise<void> go;
  auto read_on = go.get_future().share();
  // Reads nothing until told, so the controller's writes back up; then everything up to the
  // last chunk of transfer 2.
  auto received = std::async(std::launch::async, [&]() -> std::vector<M> {
    auto link = secure_handshake(listener.accept(10s), target_identity, "Target", false, patient);
    if (!link || !link->send(M::PairingAccepted{})) return {};
    read_on.wait();
    std::vector<M> got;
    for (;;) {
      auto m = link->receive();
      if (!m) break;
      if (m->is<M::Ping>()) continue;
      got.push_back(*m);
      auto* c = m->get_if<M::ClipboardChunk>();
      if (c != nullptr && c->id == 2 && c->data.front() == 2) break;
    }
    link->close();
    return got;
  });

  // Keeps the sink the linked target gets, so the test queues on the link as sharing would.
  auto clipboard = std::make_shared<test::RecordingClipboard>();
  auto shared = std::make_shared<ControllerShared>(clipboard);
  auto env = std::make_shared<LinkEnvironment>();
  env->identity = test::make_identity();
  env->device_name = "Controller";
  env->settings_snapshot = [] {
    InputSettings s;
    s.targets = {{"t", "Target", "127.0.0.1", std::nullopt, {}, true}};
    return s;
  };
  env->set_target_fingerprint = [](const std::string&, const std::string&) {};
  const std::uint16_t port = listener.port();
  env->connect = [id = env->identity, port, patient](const std::string& address,
                                                     const LinkEnvironment::SocketSeen& seen) {
    LinkOptions o = patient;
    o.port = port;
    return dial_target(address, id, "Controller", seen, o);
  };
  InputTarget target{"t", "Target", "127.0.0.1", std::nullopt, {}, true};
  (*shared->targets.lock())->emplace("t", TargetStatus{"t", "Target", "127.0.0.1"});
  TargetLink link("t", target);
  ASSERT_TRUE(link.start(shared, env));

  std::optional<ClipboardSink> sink;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !sink && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    std::lock_guard l(clipboard->mutex);
    if (auto it = clipboard->peers.find("target:t"); it != clipboard->peers.end())
      sink = it->second;
  }
  ASSERT_TRUE(sink);

  // 16 MiB is far more than the socket buffers hold while the target reads nothing.
  const std::uint32_t first_chunks = 512;
  for (const auto& m : transfer(1, first_chunks)) ASSERT_TRUE((*sink)(m));
  for (const auto& m : transfer(2, 3)) ASSERT_TRUE((*sink)(m));
  ASSERT_TRUE((*sink)(M::Key{30, true}));
  go.set_value();
  auto got = received.get();
  link.stop();

  // What went out of transfer 1 before it was superseded, in order; then the key, at most one
  // chunk (the one being written) after it was queued; then the whole of transfer 2.
  std::size_t i = 0;
  while (i < got.size() && got[i].is<M::ClipboardChunk>() &&
         got[i].get_if<M::ClipboardChunk>()->id == 1) {
    EXPECT_EQ(got[i].get_if<M::ClipboardChunk>()->data.front(), static_cast<std::uint8_t>(i));
    ++i;
  }
  EXPECT_LT(i, first_chunks);
  ASSERT_EQ(got.size(), i + 4);
  EXPECT_EQ(got[i], M(M::Key{30, true}));
  for (std::uint8_t n = 0; n < 3; ++n) {
    auto* c = got[i + 1 + n].get_if<M::ClipboardChunk>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, 2u);
    EXPECT_EQ(c->data.front(), n);
  }
}

}  // namespace
}  // namespace vendaro::input
