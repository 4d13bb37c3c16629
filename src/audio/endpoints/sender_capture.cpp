#include "audio/endpoints/sender_capture.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "audio/dsp/channels.h"
#include "core/log.h"
#include "core/os_error.h"

namespace vendaro::audio {
namespace {

static auto log = core::logger("vendaro_lib::audio::sender");

// Pulse delivers period-sized pieces; room for a few keeps even a backlog off the allocator.
constexpr std::size_t RESERVED_PACKETS = 4;

double resampler_step(std::uint32_t rate) {
  return static_cast<double>(rate == 0 ? 1 : rate) / AUDIO_SAMPLE_RATE;
}

unsigned at_least_one(unsigned channels) {
  return channels == 0 ? 1 : channels;
}

unsigned channels_to_send(ChannelMode mode, unsigned device_channels) {
  switch (mode) {
    case ChannelMode::Mono:
      return 1;
    case ChannelMode::Stereo:
      return 2;
    case ChannelMode::Auto:
      break;
  }
  return auto_channels_to_send(device_channels);
}

backend::Host& host_of(const CaptureOptions& options) {
  return options.host != nullptr ? *options.host : backend::default_host();
}

core::Clock& clock_of(const CaptureOptions& options) {
  return options.clock != nullptr ? *options.clock : core::system_clock();
}

std::string name_or_empty(const backend::Device& device) {
  auto n = device.name();
  return n ? std::move(*n) : std::string();
}

}  // namespace

tl::expected<std::unique_ptr<UdpDatagramSink>, std::string> UdpDatagramSink::open(
    const net::SocketAddress& destination) {
  auto socket = net::UdpSocket::bound(net::SocketAddress::any(destination.family()));
  if (!socket) return tl::unexpected("Failed to create UDP socket: " + socket.error().text);
  return std::unique_ptr<UdpDatagramSink>(new UdpDatagramSink(std::move(*socket), destination));
}

int UdpDatagramSink::send(std::span<const std::uint8_t> datagram) {
  auto r = socket_.send_to(datagram, destination_);
  return r ? 0 : r.error();
}

int UdpDatagramSink::set_type_of_service(std::uint8_t tos) {
  auto r = socket_.set_type_of_service(tos);
  return r ? 0 : r.error().code;
}

std::optional<std::string> UdpDatagramSink::local_address() const {
  auto a = socket_.local_address();
  if (!a) return std::nullopt;
  return a->to_string();
}

CaptureState::CaptureState(std::string destination, std::unique_ptr<DatagramSink> sink,
                           AudioEncoder encoder, const SessionKey& session_key,
                           std::uint32_t stream_id, std::uint32_t device_rate,
                           unsigned device_channels, CaptureShares shares, core::Clock& clock)
    : destination_(std::move(destination)),
      sink_(std::move(sink)),
      encoder_(std::move(encoder)),
      datagram_(MAX_SEALED_PACKET_BYTES),
      clock_(clock),
      last_callback_(clock.now()),
      shares_(std::move(shares)),
      session_key_(session_key),
      stream_id_(stream_id),
      device_channels_(at_least_one(device_channels)) {
  const std::size_t c = encoder_.channels();
  resampler_.channels = c;
  resampler_.output.reserve(RESERVED_PACKETS * PACKET_FRAMES * c);
  converted_.reserve(RESERVED_PACKETS * PACKET_FRAMES * std::max<std::size_t>(c, device_channels_));
  reset_resampler(device_rate);
}

void CaptureState::reset_resampler(std::uint32_t rate) {
  resampler_.previous_frame.assign(resampler_.channels, 0.0f);
  resampler_.step = resampler_step(rate);
  resampler_.position = 0.0;
  resampler_.pass_through = resampler_.step == 1.0;
}

void CaptureState::reconfigure(std::uint32_t sample_rate, unsigned channels) {
  log->info("[SENDER] Input: {} Hz, {} ch", sample_rate, channels);
  device_channels_ = at_least_one(channels);
  reset_resampler(sample_rate);
  resampler_.output.clear();
  reopened_ = true;
}

void CaptureState::process_input(std::span<const float> samples) {
  const auto now = clock_.now();
  const std::size_t c = encoder_.channels();

  // Channels: what the device gives, as many as we send.
  converted_.clear();
  convert_input_channels(samples, device_channels_, encoder_.channels(), converted_);

  // Gain: at unity the samples pass untouched, even beyond full scale.
  const float g = shares_.gain->load(std::memory_order_relaxed);
  if (std::fabs(g - 1.0f) >= std::numeric_limits<float>::epsilon()) {
    for (float& s : converted_) s = std::clamp(s * g, -1.0f, 1.0f);
  }

  // Rate: to 48 kHz, appended after what the last block left.
  const std::size_t before = resampler_.output.size();
  resampler_.process(converted_);

  // A reopened capture skips the numbers of the packets it missed, so the receiver hears a
  // loss rather than the stream shifted in time.
  if (reopened_) {
    reopened_ = false;
    const std::uint64_t produced = (resampler_.output.size() - before) / c;
    const auto gap = std::chrono::duration<double>(now - last_callback_).count();
    const auto expected = gap > 0 ? static_cast<std::uint64_t>(gap * AUDIO_SAMPLE_RATE) : 0;
    const std::uint64_t missing = expected > produced ? expected - produced : 0;
    if (missing >= PACKET_FRAMES) {
      const std::uint64_t skipped = missing / PACKET_FRAMES;
      log->debug("[SENDER] Skipping {} packets missed while the capture reopened", skipped);
      shares_.packets->fetch_add(skipped);
    }
  }
  last_callback_ = now;

  // Packets: every whole 10 ms goes out; the rest waits for the next block.
  const std::size_t per_packet = PACKET_FRAMES * c;
  const auto& out = resampler_.output;
  std::size_t taken = 0;
  while (out.size() - taken >= per_packet) {
    send_packet(std::span<const float>(out.data() + taken, per_packet));
    taken += per_packet;
  }
  resampler_.consume(taken);
}

void CaptureState::send_packet(std::span<const float> samples) {
  const std::uint64_t seq = shares_.packets->fetch_add(1);
  if (seq > LAST_SEQUENCE_NUMBER) {
    if (shares_.link_alive->exchange(false)) {
      log->info("[SENDER] Sequence numbers used up; reconnecting with a new key");
    }
    return;
  }

  const EncodedPacket packet = encoder_.encode(samples);
  auto sealed = seal_audio_datagram(session_key_, stream_id_, static_cast<std::uint32_t>(seq),
                                    packet.kind, packet.payload, datagram_);
  if (!sealed) {
    if (!seal_error_logged_) {
      seal_error_logged_ = true;
      log->error("[SENDER] Encrypt error: {}", sealed.error());
    } else {
      log->debug("[SENDER] Encrypt error: {}", sealed.error());
    }
    return;
  }

  if (int err = sink_->send(std::span<const std::uint8_t>(datagram_.data(), *sealed)); err != 0) {
    if (!send_error_logged_) {
      send_error_logged_ = true;
      log->error("[SENDER] Send error: {}", core::os_error_text(err));
    } else if (log->should_log(spdlog::level::debug)) {
      // The text is built only when it is wanted: no allocation per failed packet.
      log->debug("[SENDER] Send error: {}", core::os_error_text(err));
    }
    return;
  }
  if (seq % PROGRESS_LOG_EVERY == 0) log->debug("[SENDER] Sent packet #{}", seq);
}

tl::expected<backend::StreamConfig, std::string> choose_input_config(const backend::Device& device,
                                                                     ChannelMode mode) {
  auto def = device.default_input_config();
  if (!def) return tl::unexpected("Failed to get input config: " + def.error());
  backend::StreamConfig answer = *def;
  if (answer.format == backend::SampleFormat::F32) return answer;
  answer.format = backend::SampleFormat::F32;

  auto ranges = device.supported_input_configs();
  if (!ranges) return answer;

  struct Candidate {
    std::uint16_t channels;
    std::uint32_t rate;
    int score;
  };
  const unsigned wanted = mode == ChannelMode::Stereo ? 2 : 1;
  const unsigned other = wanted == 2 ? 1 : 2;
  std::vector<Candidate> candidates;
  for (const auto& r : *ranges) {
    if (r.format != backend::SampleFormat::F32) continue;
    const bool spans_48k = r.min_rate <= AUDIO_SAMPLE_RATE && r.max_rate > AUDIO_SAMPLE_RATE;
    const std::uint32_t rate = spans_48k ? AUDIO_SAMPLE_RATE : r.max_rate;
    int score = rate == AUDIO_SAMPLE_RATE ? 100 : 0;
    if (r.channels == wanted) {
      score += 10;
    } else if (r.channels == other) {
      score += 5;
    }
    if (r.channels == def->channels) score += 1;
    candidates.push_back({r.channels, rate, score});
  }
  if (candidates.empty()) return answer;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  answer.channels = candidates.front().channels;
  answer.sample_rate = candidates.front().rate;
  return answer;
}

backend::InputCallback capture_data_callback(SharedCaptureState state, SharedFlag running,
                                             SharedFlag link_alive) {
  return [state = std::move(state), running = std::move(running),
          link_alive = std::move(link_alive)](std::span<const float> samples) {
    if (!running->load() || !link_alive->load()) return;
    try {
      auto guard = state->lock();
      if (!guard) return;
      (*guard)->process_input(samples);
    } catch (...) {
      // The guard poisoned the state on the way out: later blocks are dropped. Nothing may
      // unwind into the sound server's thread.
    }
  };
}

backend::ErrorCallback capture_error_callback(DeviceLostFlag device_lost) {
  return [device_lost = std::move(device_lost)](const backend::StreamError& error) {
    if (error.kind == backend::StreamErrorKind::DeviceNotAvailable) device_lost->store(true);
    log->error("[SENDER] Input stream error: {}", error.message);
  };
}

tl::expected<StreamSlot, std::string> build_capture_stream(
    const backend::DevicePtr& device, const backend::StreamConfig& config, SharedCaptureState state,
    SharedFlag running, SharedFlag link_alive, DeviceLostFlag device_lost) {
  backend::StreamConfig wanted = config;
  wanted.format = backend::SampleFormat::F32;
  auto stream = device->build_input_stream(
      wanted, capture_data_callback(std::move(state), std::move(running), std::move(link_alive)),
      capture_error_callback(std::move(device_lost)));
  if (!stream) return tl::unexpected("Failed to build input stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) {
    return tl::unexpected("Failed to start input stream: " + played.error());
  }
  return std::move(*stream);
}

tl::expected<void, std::string> run_capture_session(const std::optional<std::string>& device_id,
                                                    ChannelMode mode, const CaptureSession& session,
                                                    const SharedFlag& running,
                                                    const CaptureOptions& options) {
  backend::Host& host = host_of(options);
  core::Clock& clock = clock_of(options);

  // Device: the default input, followed, or the named one, kept.
  const bool follow = !device_id || *device_id == DEFAULT_DEVICE_ID;
  backend::DevicePtr device;
  bool loopback = false;
  std::optional<DefaultDeviceWatch> watch;
  if (follow) {
    auto d = default_audio_device(DeviceKind::Input, host);
    if (!d) return tl::unexpected(d.error());
    device = std::move(*d);
    watch.emplace(DeviceKind::Input, clock, host);
  } else {
    auto resolved = resolve_input_device(*device_id, host);
    if (!resolved) return tl::unexpected(resolved.error());
    device = std::move(resolved->device);
    loopback = resolved->loopback;
  }
  log->info("[SENDER] Device: {}", name_or_empty(*device));
  log->info("[SENDER] Is loopback: {}", loopback);

  // Configuration.
  tl::expected<backend::StreamConfig, std::string> config;
  if (loopback) {
    config = device->default_output_config();
    if (!config) {
      return tl::unexpected("Failed to get output config for loopback: " + config.error());
    }
  } else {
    config = choose_input_config(*device, mode);
    if (!config) return tl::unexpected(config.error());
  }
  log->info("[SENDER] Config: {}", backend::to_string(*config));
  const unsigned send_channels = channels_to_send(mode, config->channels);

  // Socket and destination.
  const std::string destination = net::join_host_port(session.target, options.udp_port);
  std::unique_ptr<DatagramSink> sink;
  if (options.make_sink) {
    sink = options.make_sink();
  } else {
    auto address = net::SocketAddress::parse(destination);
    if (!address) return tl::unexpected("Failed to create UDP socket: " + address.error());
    auto udp = UdpDatagramSink::open(*address);
    if (!udp) return tl::unexpected(udp.error());
    if (log->should_log(spdlog::level::info)) {
      log->info("[SENDER] Socket bound to: {}", (*udp)->local_address().value_or("unknown"));
    }
    if (int err = (*udp)->set_type_of_service(SENDER_TYPE_OF_SERVICE); err != 0) {
      log->debug("[SENDER] Could not mark packets for low latency: {}", core::os_error_text(err));
    }
    sink = std::move(*udp);
  }
  log->info("[SENDER] Sending to: {}", destination);

  AudioEncoder encoder(send_channels);
  log->info("[SENDER] Input: {} Hz, {} ch; sending {}", config->sample_rate, config->channels,
            encoder.channels() == 2 ? "stereo" : "mono");

  session.shares.packets->store(0);
  auto state = std::make_shared<core::Guarded<CaptureState>>(
      destination, std::move(sink), std::move(encoder), session.session_key, session.stream_id,
      config->sample_rate, config->channels, session.shares, clock);

  const SharedFlag& link_alive = session.shares.link_alive;
  DeviceLostFlag lost = watch ? watch->device_lost : std::make_shared<std::atomic<bool>>(false);
  auto built = build_capture_stream(device, *config, state, running, link_alive, lost);
  if (!built) return tl::unexpected(built.error());
  StreamSlot slot = std::move(*built);
  if (watch) watch->remember_current(*device);
  log->info("[SENDER] Capture started");

  // The follower has closed the old stream before this runs, so taking the capture lock here
  // cannot wait on a callback of that stream.
  const ReopenStream reopen =
      [&](const backend::DevicePtr& next,
          const DeviceLostFlag& next_lost) -> tl::expected<StreamSlot, std::string> {
    auto next_config = choose_input_config(*next, mode);
    if (!next_config) return tl::unexpected(next_config.error());
    if (auto guard = state->lock()) {
      (*guard)->reconfigure(next_config->sample_rate, next_config->channels);
    }
    return build_capture_stream(next, *next_config, state, running, link_alive, next_lost);
  };

  while (running->load() && link_alive->load()) {
    std::this_thread::sleep_for(options.poll);
    if (watch) follow_default_input(*watch, slot, reopen);
  }

  slot.reset();
  log->info("[SENDER] Capture stopped");
  return {};
}

}  // namespace vendaro::audio
