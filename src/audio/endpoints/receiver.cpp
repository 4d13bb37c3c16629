#include "audio/endpoints/receiver.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "audio/backend/devices.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/unicode.h"

namespace vendaro::audio {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static auto l = core::logger("vendaro_lib::audio::receiver");
  return l;
}

constexpr int UDP_RECEIVE_BUFFER_BYTES = 1 << 20;
tl::expected<net::UdpSocket, std::string> bind_udp(const std::string& ip, std::uint16_t port) {
  auto address = net::SocketAddress::parse(net::join_host_port(ip, port));
  if (!address) return tl::unexpected(address.error());
  auto socket = net::UdpSocket::bound(*address);
  if (!socket) return tl::unexpected(socket.error().text);
  return std::move(*socket);
}

}  // namespace

std::string output_device_key(const ReceiverEndpointConfig& config) {
  if (is_default_output_id(config.output_device_id)) return std::string(DEFAULT_DEVICE_ID);
  return *config.output_device_id;
}

void sort_inbound_streams(std::vector<InboundStream>& streams) {
  std::stable_sort(streams.begin(), streams.end(), [](const auto& a, const auto& b) {
    if (a.peer_ip != b.peer_ip) return a.peer_ip < b.peer_ip;
    return a.sender_label < b.sender_label;
  });
}

void ReceiverStatus::serialize(core::json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("label").string(label);
  w.key("output_device_id").optional_string(output_device_id);
  w.key("auto_start").boolean(auto_start);
  w.key("volume").f32(volume);
  w.key("running").boolean(running);
  w.key("inbound_sessions").u64(inbound_sessions);
  w.key("inbound_streams").begin_array();
  for (const auto& s : inbound_streams) {
    w.begin_object();
    w.key("peer_ip").string(s.peer_ip);
    w.key("sender_id").optional_string(s.sender_id);
    w.key("sender_label").optional_string(s.sender_label);
    w.end_object();
  }
  w.end_array();
  w.key("latency_ms").u64(latency_ms);
  w.end_object();
}

ReceiverState::ReceiverState(discovery::ReceiverAdvertListPtr adverts, ReceiverOptions options)
    : options_(std::move(options)), adverts_(std::move(adverts)) {
  hub_ = std::make_shared<HubShared>(options_.clock ? *options_.clock : core::system_clock(),
                                     options_.max_streams);
  if (options_.make_decoder) hub_->make_decoder = options_.make_decoder;
}

ReceiverState::~ReceiverState() {
  stop_all();
  // Handshakes still running may admit a stream (which the stopped hub drops), so they go first.
  for (auto& group : handshake_threads_) group->join_all();
  hub_->stream_threads.join_all();
}

backend::Host& ReceiverState::host() const {
  return options_.host ? *options_.host : backend::default_host();
}

ReceiverRecord* ReceiverState::find(const std::string& id) {
  for (auto& r : records_)
    if (r.config.id == id) return &r;
  return nullptr;
}

ReceiverStatus ReceiverState::add_receiver(std::optional<std::string> output_device_id) {
  std::vector<std::string> labels;
  labels.reserve(records_.size());
  for (const auto& r : records_) labels.push_back(r.config.label);
  ReceiverRecord record;
  record.config.label = next_free_label("Receiver", labels);
  record.config.id = random_endpoint_id("rx");
  record.config.output_device_id = std::move(output_device_id);
  record.config.volume = 1.0f;
  record.config.auto_start = false;
  records_.push_back(std::move(record));
  return endpoint_status(records_.back());
}

tl::expected<ReceiverStatus, std::string> ReceiverState::update_receiver(
    ReceiverEndpointConfig config) {
  config.volume = safe_volume(config.volume);
  ReceiverRecord* record = find(config.id);
  if (record == nullptr) return tl::unexpected("Unknown receiver: " + config.id);
  if (record->running && config.output_device_id != record->config.output_device_id) {
    return tl::unexpected(std::string("Stop the receiver before changing its output device"));
  }
  record->config = std::move(config);
  if (record->running) {
    if (auto routes = hub_->routes.lock()) {
      auto it = (*routes)->find(record->config.id);
      if (it != (*routes)->end()) it->second.volume = record->config.volume;
    }
    publish_running_receivers();
  }
  return endpoint_status(*record);
}

tl::expected<void, std::string> ReceiverState::remove_receiver(const std::string& id) {
  ReceiverRecord* record = find(id);
  if (record != nullptr && record->running) {
    if (auto stopped = stop_endpoint(id); !stopped) return stopped;
  }
  std::erase_if(records_, [&](const ReceiverRecord& r) { return r.config.id == id; });
  return {};
}

tl::expected<void, std::string> ReceiverState::start_endpoint(const std::string& id) {
  ReceiverRecord* record = find(id);
  if (record == nullptr) return tl::unexpected("Unknown receiver: " + id);
  if (record->running) return tl::unexpected(std::string("Receiver is already running"));

  if (!hub_->hub_running.load()) {
    if (auto started = start_hub(); !started) return started;
  }

  const std::string key = output_device_key(record->config);
  if (auto it = mixers_.find(key); it != mixers_.end()) {
    ++it->second.use_count;
  } else {
    auto mixer = start_output_mixer(key, record->config.output_device_id, hub_, host());
    if (!mixer) {
      const bool any_running =
          std::any_of(records_.begin(), records_.end(), [](const auto& r) { return r.running; });
      if (!any_running) stop_hub();
      return tl::unexpected(mixer.error());
    }
    mixers_.emplace(key, std::move(*mixer));
  }

  if (auto routes = hub_->routes.lock()) {
    (**routes)[id] = OutputRoute{key, safe_volume(record->config.volume)};
  }
  if (auto ids = hub_->running_receiver_ids.lock()) (*ids)->insert(id);
  record->running = true;
  publish_running_receivers();
  log()->info("[RECEIVER] Endpoint {} ({}) started → {}", id, record->config.label, key);
  return {};
}

tl::expected<void, std::string> ReceiverState::stop_endpoint(const std::string& id) {
  ReceiverRecord* record = find(id);
  if (record == nullptr) return tl::unexpected("Unknown receiver: " + id);
  if (!record->running) return tl::unexpected(std::string("Receiver is not running"));

  record->running = false;
  const std::string key = output_device_key(record->config);
  if (auto routes = hub_->routes.lock()) (*routes)->erase(id);
  if (auto ids = hub_->running_receiver_ids.lock()) (*ids)->erase(id);

  if (auto streams = hub_->streams.lock()) {
    std::erase_if(**streams, [&](const auto& item) {
      if (item.second.destination_id != id) return false;
      item.second.stop_flag->store(true);
      return true;
    });
    if (auto reserved = hub_->reserved_stream_ids.lock()) {
      std::erase_if(**reserved, [&](std::uint32_t s) { return !(*streams)->contains(s); });
    }
  }
  publish_running_receivers();

  if (auto it = mixers_.find(key); it != mixers_.end()) {
    const std::uint64_t before = it->second.use_count;
    it->second.use_count = before > 0 ? before - 1 : 0;
    if (before < 2) release_mixer(key);
  }
  const bool any_running =
      std::any_of(records_.begin(), records_.end(), [](const auto& r) { return r.running; });
  if (!any_running) stop_hub();
  log()->info("[RECEIVER] Endpoint {} stopped", id);
  return {};
}

void ReceiverState::stop_all() {
  std::vector<std::string> running;
  for (const auto& r : records_)
    if (r.running) running.push_back(r.config.id);
  for (const auto& id : running) (void)stop_endpoint(id);
  stop_hub();
}

void ReceiverState::replace_receivers(std::vector<ReceiverEndpointConfig> configs) {
  stop_all();
  records_.clear();
  records_.reserve(configs.size());
  // Taken as they are: a route's volume is made safe when the receiver starts.
  for (auto& c : configs) records_.push_back(ReceiverRecord{std::move(c), false});
}

void ReceiverState::publish_running_receivers() {
  std::vector<discovery::ReceiverAdvert> adverts;
  for (const auto& r : records_) {
    if (!r.running) continue;
    const bool blank = core::trim_unicode_white_space(r.config.label).empty();
    adverts.push_back({r.config.id, blank ? r.config.id : r.config.label});
  }
  if (!adverts_) return;
  if (auto list = adverts_->lock()) **list = std::move(adverts);
}

tl::expected<void, std::string> ReceiverState::start_hub() {
  hub_->packet_counter.store(0);
  hub_->hub_latency_ms.store(20);
  hub_->hub_running.store(true);

  HandshakeListenerOptions listener_options;
  listener_options.bind_ip = options_.bind_ip;
  listener_options.timeouts = options_.handshake_timeouts;
  auto running = std::shared_ptr<std::atomic<bool>>(hub_, &hub_->hub_running);
  auto reserved = SharedStreamIds(hub_, &hub_->reserved_stream_ids);
  auto receiver_ids = SharedReceiverIds(hub_, &hub_->running_receiver_ids);
  auto on_session = [hub = hub_](std::uint32_t stream_id, const SessionKey& key,
                                 net::TcpStream link, const std::string& peer,
                                 const std::string& destination) {
    admit_inbound_stream(hub, stream_id, key, std::move(link), peer, destination);
  };
  auto listener = start_handshake_listener(options_.handshake_port, running, reserved, receiver_ids,
                                           on_session, listener_options);
  if (!listener) {
    hub_->hub_running.store(false);
    return tl::unexpected(listener.error());
  }
  // The listener may have started a handshake even when this start fails below: its threads
  // stay with this state, which joins them at the latest when it goes.
  std::erase_if(handshake_threads_, [](const auto& group) { return group->running() == 0; });
  handshake_threads_.push_back(listener->connections);

  auto udp = bind_udp(options_.bind_ip, options_.udp_port);
  if (!udp) {
    hub_->hub_running.store(false);
    listener->thread.join();
    return tl::unexpected("Failed to bind UDP port " + std::to_string(options_.udp_port) + ": " +
                          udp.error() + ". Is another copy of Vendaro running?");
  }
  listener_thread_ = std::move(listener->thread);
  bound_handshake_port_ = listener->port;
  const auto local = udp->local_address();
  bound_udp_port_ = local ? local->port() : options_.udp_port;

  (void)udp->set_read_timeout(DEMUX_READ_TIMEOUT);
  if (auto r = udp->set_receive_buffer(UDP_RECEIVE_BUFFER_BYTES); !r) {
    log()->debug("[RECEIVER] Could not enlarge the UDP receive buffer: {}", r.error().text);
  }

  auto demux = start_udp_demux(hub_, std::move(*udp), bound_udp_port_);
  if (!demux) {
    // A hub without its demultiplexer would admit streams that never play.
    hub_->hub_running.store(false);
    listener_thread_->join();
    listener_thread_.reset();
    return tl::unexpected(demux.error());
  }
  demux_thread_ = std::move(*demux);
  log()->info("[RECEIVER] Hub listening");
  return {};
}

void ReceiverState::stop_hub() {
  if (!hub_->hub_running.load() && !demux_thread_) return;
  log()->info("[RECEIVER] Stopping hub");
  hub_->hub_running.store(false);
  if (auto streams = hub_->streams.lock()) {
    for (auto& [id, entry] : **streams) entry.stop_flag->store(true);
  }
  while (!mixers_.empty()) release_mixer(mixers_.begin()->first);

  if (demux_thread_) {
    if (demux_thread_->joinable()) demux_thread_->join();
    demux_thread_.reset();
  }
  if (listener_thread_) {
    if (listener_thread_->joinable()) listener_thread_->join();
    listener_thread_.reset();
  }

  if (auto streams = hub_->streams.lock()) (*streams)->clear();
  if (auto reserved = hub_->reserved_stream_ids.lock()) (*reserved)->clear();
  if (auto routes = hub_->routes.lock()) (*routes)->clear();
  if (auto ids = hub_->running_receiver_ids.lock()) (*ids)->clear();
  if (adverts_) {
    if (auto list = adverts_->lock()) (*list)->clear();
  }
  hub_->hub_latency_ms.store(0);
  bound_udp_port_ = 0;
  bound_handshake_port_ = 0;
  log()->info("[RECEIVER] Hub stopped");
}

void ReceiverState::release_mixer(const std::string& device_key) {
  auto it = mixers_.find(device_key);
  if (it == mixers_.end()) return;
  OutputMixer mixer = std::move(it->second);
  mixers_.erase(it);
  stop_output_mixer(mixer);
  log()->info("[RECEIVER] Mixer stopped for {}", device_key);
}

ReceiverStatus ReceiverState::endpoint_status(const ReceiverRecord& record) const {
  ReceiverStatus s;
  s.id = record.config.id;
  s.label = record.config.label;
  s.output_device_id = record.config.output_device_id;
  s.auto_start = record.config.auto_start;
  s.volume = record.config.volume;
  s.running = record.running;
  s.inbound_sessions = count_endpoint_streams(record.config.id);
  s.inbound_streams = list_endpoint_streams(record.config.id);
  s.latency_ms = endpoint_latency_ms(record.config.id);
  return s;
}

std::uint64_t ReceiverState::count_endpoint_streams(const std::string& id) const {
  auto streams = hub_->streams.lock();
  if (!streams) return 0;
  return static_cast<std::uint64_t>(
      std::count_if((*streams)->begin(), (*streams)->end(),
                    [&](const auto& item) { return item.second.destination_id == id; }));
}

std::vector<InboundStream> ReceiverState::list_endpoint_streams(const std::string& id) const {
  std::vector<InboundStream> out;
  if (auto streams = hub_->streams.lock()) {
    for (const auto& [stream_id, entry] : **streams) {
      if (entry.destination_id != id) continue;
      InboundStream s;
      s.peer_ip = entry.peer_ip;
      if (entry.sender_info) {
        s.sender_id = entry.sender_info->id;
        s.sender_label = entry.sender_info->label;
      }
      out.push_back(std::move(s));
    }
  }
  sort_inbound_streams(out);
  return out;
}

std::uint32_t ReceiverState::endpoint_latency_ms(const std::string& id) const {
  std::uint32_t latency = 0;
  auto streams = hub_->streams.lock();
  if (!streams) return 0;
  for (const auto& [stream_id, entry] : **streams) {
    if (entry.destination_id != id) continue;
    auto playout = entry.playout->lock();
    if (!playout || !(*playout)->playing()) continue;
    latency = std::max(latency, (*playout)->latency_ms());
  }
  return latency;
}

std::uint64_t ReceiverState::total_stream_count() const {
  auto streams = hub_->streams.lock();
  if (!streams) return 0;
  return (*streams)->size();
}

std::uint32_t ReceiverState::hub_latency() const {
  return hub_->hub_latency_ms.load();
}

bool ReceiverState::hub_running() const {
  return hub_->hub_running.load();
}

}  // namespace vendaro::audio
