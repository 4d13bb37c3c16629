#include "audio/endpoints/receiver_hub.h"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "audio/wire/datagram.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/thread_name.h"

namespace vendaro::audio {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static auto l = core::logger("vendaro_lib::audio::receiver");
  return l;
}

// Removes the stream's entry when it is still the one admitted with `stop_flag` (a later
// admission under the same id is left alone). Answers whether it removed it.
bool remove_own_entry(HubShared& hub, std::uint32_t stream_id, const StopFlag& stop_flag) {
  auto streams = hub.streams.lock();
  if (!streams) return false;
  auto it = (*streams)->find(stream_id);
  if (it == (*streams)->end() || it->second.stop_flag != stop_flag) return false;
  (*streams)->erase(it);
  if (auto reserved = hub.reserved_stream_ids.lock()) (*reserved)->erase(stream_id);
  return true;
}

}  // namespace

std::string peer_ip_of(const std::string& peer_address) {
  auto parsed = net::SocketAddress::parse(peer_address);
  if (!parsed) return peer_address;
  return parsed->ip_string();
}

void admit_inbound_stream(const std::shared_ptr<HubShared>& hub, std::uint32_t stream_id,
                          const SessionKey& key, net::TcpStream control_link,
                          const std::string& peer_address, const std::string& destination_id) {
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto playout = std::make_shared<core::Guarded<StreamPlayout>>(hub->make_decoder());
  std::string peer_ip = peer_ip_of(peer_address);

  {
    auto streams = hub->streams.lock();
    if (!streams) return;  // the link closes as it goes out of scope

    bool receiver_running = false;
    if (hub->hub_running.load()) {
      if (auto ids = hub->running_receiver_ids.lock()) {
        receiver_running = (*ids)->contains(destination_id);
      }
    }
    if (!receiver_running) {
      log()->info("[RECEIVER] Dropping stream {}: receiver stopped", stream_id);
      return;
    }
    auto existing = (*streams)->find(stream_id);
    const bool replacing = existing != (*streams)->end();
    if (!replacing && (*streams)->size() >= hub->max_streams) {
      log()->warn("[RECEIVER] Too many streams; dropping one from {}", peer_address);
      return;
    }
    if (replacing) {
      // Stop the old entry's thread first: otherwise it would later remove the new stream.
      existing->second.stop_flag->store(true);
      (*streams)->erase(existing);
    }
    InboundStreamEntry entry;
    entry.destination_id = destination_id;
    entry.peer_ip = std::move(peer_ip);
    entry.playout = std::move(playout);
    entry.stop_flag = stop_flag;
    entry.session_key = key;
    (*streams)->emplace(stream_id, std::move(entry));
    if (auto reserved = hub->reserved_stream_ids.lock()) (*reserved)->insert(stream_id);
  }

  log()->info("[RECEIVER] Inbound stream {} → {} from {}", stream_id, destination_id, peer_address);
  // An ended thread keeps its stack until it is joined: join those before adding one, so the
  // group holds no more than the live streams.
  hub->stream_threads.reap();
  try {
    hub->stream_threads.spawn(
        [hub, link = std::make_shared<net::TcpStream>(std::move(control_link)), key, stream_id,
         stop_flag] { inbound_stream_thread(hub, std::move(*link), key, stream_id, stop_flag); });
  } catch (const std::system_error& e) {
    remove_own_entry(*hub, stream_id, stop_flag);
    log()->error("[RECEIVER] Dropping stream {}: {}", stream_id, e.what());
  }
}

void inbound_stream_thread(std::shared_ptr<HubShared> hub, net::TcpStream control_link,
                           SessionKey key, std::uint32_t stream_id, StopFlag stop_flag) {
  core::set_thread_name("rx-stream");
  if (auto info = read_sender_info(control_link, key)) {
    log()->info("[RECEIVER] Stream {} is \"{}\" ({})", stream_id, info->label, info->id);
    if (auto streams = hub->streams.lock()) {
      auto it = (*streams)->find(stream_id);
      if (it != (*streams)->end() && it->second.stop_flag == stop_flag) {
        it->second.sender_info = std::move(*info);
      }
    }
  }
  const bool closed = watch_control_link(std::move(control_link), *stop_flag, hub->hub_running);
  if (closed && remove_own_entry(*hub, stream_id, stop_flag)) {
    log()->info("[RECEIVER] Stream {} closed", stream_id);
  }
}

bool demux_datagram(HubShared& hub, std::span<std::uint8_t> datagram,
                    const net::SocketAddress& from) {
  auto header = parse_datagram_header(datagram);
  if (!header) return false;
  auto streams = hub.streams.lock();
  if (!streams) return false;
  auto it = (*streams)->find(header->stream_id);
  if (it == (*streams)->end()) return false;
  auto payload = open_audio_datagram(it->second.session_key, datagram,
                                     datagram.subspan(DATAGRAM_HEADER_BYTES));
  if (!payload) {
    if (log()->should_log(spdlog::level::debug)) {
      log()->debug("[RECEIVER] Dropping unauthenticated packet from {}", from.to_string());
    }
    return false;
  }
  {
    auto playout = it->second.playout->lock();
    if (!playout) return false;
    (*playout)->push_packet(header->sequence, header->kind, *payload, hub.clock.now());
  }
  const auto before = hub.packet_counter.fetch_add(1);
  if (before % 100 == 0) log()->debug("[RECEIVER] Received packet #{}", before);
  return true;
}

void run_udp_demux(HubShared& hub, DemuxIo& io, std::uint16_t port) {
  log()->info("[RECEIVER] UDP demux started on {}", port);
  std::array<std::uint8_t, DATAGRAM_RECEIVE_BYTES> buffer{};
  int last_error = 0;
  core::Clock::TimePoint last_logged{};
  while (hub.hub_running.load()) {
    net::SocketAddress from;
    auto received = io.receive(buffer, from);
    if (!received) {
      const int err = received.error();
      if (net::is_transient_errno(err)) continue;
      const auto now = hub.clock.now();
      if (err != last_error || now - last_logged >= DEMUX_ERROR_LOG_INTERVAL) {
        log()->error("[RECEIVER] UDP error: {}", core::os_error_text(err));
        last_error = err;
        last_logged = now;
      }
      io.pause(DEMUX_ERROR_PAUSE);
      continue;
    }
    last_error = 0;
    demux_datagram(hub, std::span<std::uint8_t>(buffer.data(), *received), from);
  }
  log()->info("[RECEIVER] UDP demux stopped");
}

tl::expected<std::thread, std::string> start_udp_demux(std::shared_ptr<HubShared> hub,
                                                       net::UdpSocket socket, std::uint16_t port) {
  auto body = [hub, port, udp = std::make_shared<net::UdpSocket>(std::move(socket))] {
    core::set_thread_name("rx-udp-demux");
    DemuxIo io;
    io.receive = [&udp](std::span<std::uint8_t> buf,
                        net::SocketAddress& from) -> tl::expected<std::size_t, int> {
      auto r = udp->receive(buf);
      if (!r) return tl::unexpected(r.error());
      from = r->from;
      return r->size;
    };
    io.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    run_udp_demux(*hub, io, port);
  };
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return tl::unexpected("Failed to start the UDP demultiplexer: " + std::string(e.what()));
  }
}

}  // namespace vendaro::audio
