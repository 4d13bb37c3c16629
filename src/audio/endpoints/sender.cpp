#include "audio/endpoints/sender.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/backend/devices.h"
#include "core/log.h"

namespace vendaro::audio {
namespace {

static auto log = core::logger("vendaro_lib::audio::sender");

constexpr const char* SENDER_LABEL_BASE = "Sender";

}  // namespace

void SenderStatus::serialize(core::json::Writer& w) const {
  w.begin_object();
  write_sender_config_fields(w, config);
  w.key("running").boolean(running());
  w.key("status").string(run_state_text(state));
  w.key("last_error").optional_string(last_error);
  w.end_object();
}

std::string SenderStatus::encode_json() const {
  core::json::Writer w;
  serialize(w);
  return w.take();
}

SenderRuntime::SenderRuntime(float gain, std::shared_ptr<const SenderOptions> options)
    : options_(options ? std::move(options) : std::make_shared<const SenderOptions>()),
      running_(std::make_shared<std::atomic<bool>>(false)),
      run_state_(std::make_shared<std::atomic<SenderRunState>>(SenderRunState::Idle)),
      packets_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      last_error_(std::make_shared<core::Guarded<std::optional<std::string>>>()),
      gain_(std::make_shared<std::atomic<float>>(gain)) {}

SenderRuntime::~SenderRuntime() {
  running_->store(false);
  workers_.join_all();
}

tl::expected<void, std::string> SenderRuntime::start(std::string target, std::string destination,
                                                     std::optional<std::string> device_id,
                                                     ChannelMode channels, SenderInfo info) {
  if (running_->load()) return tl::unexpected(std::string("Sender is already running"));
  packets_->store(0);
  if (auto guard = last_error_->lock()) **guard = std::nullopt;
  run_state_ = std::make_shared<std::atomic<SenderRunState>>(SenderRunState::Connecting);
  running_->store(true);

  SenderWorkerArgs args{std::move(target),
                        std::move(destination),
                        std::move(info),
                        std::move(device_id),
                        channels,
                        running_,
                        run_state_,
                        packets_,
                        gain_,
                        last_error_};
  // A worker of an earlier run has already cleared the run flag and is ending by itself.
  workers_.reap();
  try {
    workers_.spawn([args = std::move(args), options = *options_]() mutable {
      sender_worker_thread(std::move(args), std::move(options));
    });
    has_worker_ = true;
  } catch (...) {
    running_->store(false);
    run_state_->store(SenderRunState::Idle);
    throw;
  }
  return {};
}

tl::expected<void, std::string> SenderRuntime::stop() {
  if (!running_->load() && !has_worker_ && !active()) {
    return tl::unexpected(std::string("Sender is not running"));
  }
  log->info("[SENDER] Stopping...");
  log->info("[SENDER] Total packets sent: {}", packets_->load());
  running_->store(false);
  workers_.join_all();
  has_worker_ = false;
  run_state_->store(SenderRunState::Idle);
  log->info("[SENDER] Stopped");
  return {};
}

std::optional<std::string> SenderRuntime::last_error() const {
  auto guard = last_error_->lock();
  if (!guard) return std::nullopt;
  return **guard;
}

SenderStatus SenderEntry::to_status() const {
  return SenderStatus{config, runtime->run_state(), runtime->last_error()};
}

SenderState::SenderState(SenderOptions options)
    : options_(std::make_shared<const SenderOptions>(std::move(options))) {}

SenderEntry SenderState::make_entry(SenderEndpointConfig config) const {
  config.volume = safe_volume(config.volume);
  const float gain = config.volume;
  return SenderEntry{std::move(config), std::make_unique<SenderRuntime>(gain, options_)};
}

SenderStatus SenderState::add_sender() {
  std::vector<std::string> labels;
  labels.reserve(entries_.size());
  for (const auto& e : entries_) labels.push_back(e.config.label);
  SenderEndpointConfig config = SenderEndpointConfig::make_default();
  config.label = next_free_label(SENDER_LABEL_BASE, labels);
  entries_.push_back(make_entry(std::move(config)));
  return entries_.back().to_status();
}

tl::expected<SenderStatus, std::string> SenderState::update_sender(SenderEndpointConfig config) {
  SenderEntry* entry = find(config.id);
  if (entry == nullptr) return tl::unexpected("Unknown sender: " + config.id);
  const SenderEndpointConfig& old = entry->config;
  if (entry->runtime->active() &&
      (config.target_ip != old.target_ip || config.target_endpoint_id != old.target_endpoint_id ||
       config.input_device_id != old.input_device_id || config.channels != old.channels ||
       config.use_manual_ip != old.use_manual_ip)) {
    return tl::unexpected(
        std::string("Stop the sender before changing its target, input device or channels"));
  }
  config.volume = safe_volume(config.volume);
  entry->config = std::move(config);
  entry->runtime->set_gain(entry->config.volume);
  return entry->to_status();
}

tl::expected<void, std::string> SenderState::start_sender(std::string_view id,
                                                          std::string target_ip,
                                                          std::string destination,
                                                          std::optional<std::string> device_id) {
  SenderEntry* entry = find(id);
  if (entry == nullptr) return tl::unexpected("Unknown sender: " + std::string(id));
  entry->config.target_ip = target_ip;
  entry->config.target_endpoint_id = destination;
  if (device_id) entry->config.input_device_id = device_id;
  return entry->runtime->start(std::move(target_ip), std::move(destination), std::move(device_id),
                               entry->config.channels,
                               SenderInfo{entry->config.id, entry->config.label});
}

tl::expected<void, std::string> SenderState::stop_sender(std::string_view id) {
  SenderEntry* entry = find(id);
  if (entry == nullptr) return tl::unexpected("Unknown sender: " + std::string(id));
  return entry->runtime->stop();
}

void SenderState::remove_sender(std::string_view id) {
  if (SenderEntry* entry = find(id); entry != nullptr && entry->runtime->active()) {
    (void)entry->runtime->stop();
  }
  std::erase_if(entries_, [&](const SenderEntry& e) { return e.config.id == id; });
}

void SenderState::replace_senders(std::vector<SenderEndpointConfig> configs) {
  stop_all();
  entries_.clear();
  for (auto& c : configs) entries_.push_back(make_entry(std::move(c)));
}

void SenderState::stop_all() {
  for (auto& e : entries_) {
    if (e.runtime->active()) (void)e.runtime->stop();
  }
}

SenderEntry* SenderState::find(std::string_view id) {
  for (auto& e : entries_) {
    if (e.config.id == id) return &e;
  }
  return nullptr;
}

std::vector<SenderStatus> SenderState::statuses() const {
  std::vector<SenderStatus> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.to_status());
  return out;
}

}  // namespace vendaro::audio
