// Feeds arbitrary datagrams to the receiver's demultiplexer, and arbitrary payloads sealed under a
// known stream's key (what a peer that completed a handshake can send), then mixes a step: the
// table keeps its streams, the counter counts only what was pushed, and the mix stays finite and
// within full scale.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "audio/endpoints/receiver_hub.h"
#include "audio/playout/mixer.h"
#include "audio/wire/datagram.h"
#include "core/clock.h"

namespace {

using namespace vendaro;
using namespace vendaro::audio;

void require(bool ok) {
  if (!ok) std::abort();
}

struct World {
  World() : hub(std::make_shared<HubShared>(clock)) {
    (**hub->routes.lock())["rx"] = OutputRoute{"default", 1.5f};
    for (std::uint32_t id : {1u, 2u}) {
      InboundStreamEntry e;
      e.destination_id = "rx";
      e.peer_ip = "10.77.0.1";
      e.playout = std::make_shared<core::Guarded<StreamPlayout>>();
      e.stop_flag = std::make_shared<std::atomic<bool>>(false);
      e.session_key.fill(static_cast<std::uint8_t>(id));
      (*hub->streams.lock())->emplace(id, std::move(e));
    }
    render = std::make_unique<MixerRenderState>("default", hub);
    render->device_lost = std::make_shared<std::atomic<bool>>(false);
  }
  core::ManualClock clock;
  std::shared_ptr<HubShared> hub;
  std::unique_ptr<MixerRenderState> render;
  net::SocketAddress from = *net::SocketAddress::parse("10.77.0.9:1234");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  std::vector<std::uint8_t> datagram;
  if (data[0] % 2 == 0 || size < 7) {
    datagram.assign(data + 1, data + size);
  } else {
    // Stream, kind and sequence from the input, the rest as the payload, sealed properly.
    const std::uint32_t id = 1 + data[1] % 2;
    const auto kind = static_cast<PayloadKind>(data[2] % 3);
    const std::uint32_t seq =
        data[3] | data[4] << 8 | data[5] << 16 | static_cast<std::uint32_t>(data[6]) << 24;
    const auto payload = std::span<const std::uint8_t>(
        data + 7, std::min<std::size_t>(size - 7, MAX_DATAGRAM_PAYLOAD_BYTES));
    SessionKey key{};
    key.fill(static_cast<std::uint8_t>(id));
    datagram.resize(DATAGRAM_HEADER_BYTES + payload.size() + TAG_BYTES);
    auto n = seal_audio_datagram(key, id, seq, kind, payload, datagram);
    require(n.has_value());
  }
  if (datagram.size() > DATAGRAM_RECEIVE_BYTES) datagram.resize(DATAGRAM_RECEIVE_BYTES);
  const auto before = w.hub->packet_counter.load();
  const bool pushed = demux_datagram(*w.hub, datagram, w.from);
  require(w.hub->packet_counter.load() == before + (pushed ? 1 : 0));
  require((*w.hub->streams.lock())->size() == 2);

  w.clock.advance(std::chrono::milliseconds(10));
  std::vector<float> out(2 * PACKET_FRAMES);
  render_output(out, *w.render);
  for (float v : out) require(std::isfinite(v) && v >= -1.0f && v <= 1.0f);
  return 0;
}
