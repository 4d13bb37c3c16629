#include "input/control/controller.h"

#include "core/log.h"

namespace vendaro::input {
namespace {

auto& log() {
  return controller_log();
}

}  // namespace

InputController::InputController(std::shared_ptr<const LinkEnvironment> env,
                                 CaptureStarter start_capture,
                                 std::shared_ptr<ClipboardPeers> clipboard,
                                 const core::Clock& clock)
    : env_(std::move(env)),
      start_capture_(std::move(start_capture)),
      shared_(std::make_shared<ControllerShared>(std::move(clipboard), clock)),
      capture_error_(std::make_shared<core::Guarded<std::optional<std::string>>>()) {}

InputController::~InputController() {
  stop();
}

void InputController::set_being_controlled(std::function<bool()> being_controlled) {
  being_controlled_ = std::move(being_controlled);
}

void InputController::apply_settings(const InputSettings& settings) {
  if (!settings.host_enabled) {
    stop();
    return;
  }
  enabled_ = true;
  std::vector<std::vector<KeyCode>> chords;
  if (auto s = shared_->state.lock()) {
    std::vector<std::pair<std::vector<KeyCode>, HotkeyAction>> pairs;
    pairs.emplace_back(settings.local_hotkey, HotkeyLocal{});
    if (!settings.cycle_hotkey.empty()) pairs.emplace_back(settings.cycle_hotkey, HotkeyCycle{});
    for (const auto& t : settings.targets) pairs.emplace_back(t.hotkey, HotkeyTarget{t.id});
    (*s)->hotkeys.set_hotkeys(pairs);
    (*s)->pointer_speed = settings.pointer_speed;
    (*s)->cycle_order.clear();
    for (const auto& t : settings.targets) (*s)->cycle_order.push_back(t.id);
    for (const auto& [keys, action] : pairs) {
      if (!keys.empty()) chords.push_back(keys);
    }
  }

  std::map<std::string, const InputTarget*> by_id;
  for (const auto& t : settings.targets) by_id[t.id] = &t;

  // Stale links are told to stop all at once and then joined, so a slow handshake of one does
  // not hold up the others.
  std::vector<std::pair<std::string, std::unique_ptr<TargetLink>>> stale;
  for (auto it = links_.begin(); it != links_.end();) {
    auto found = by_id.find(it->first);
    if (link_needs_restart(it->second->target(), found == by_id.end() ? nullptr : found->second)) {
      it->second->signal_stop();
      stale.emplace_back(it->first, std::move(it->second));
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, link] : stale) {
    link->stop();
    shared_->on_link_lost(id);
    if (auto t = shared_->targets.lock()) (*t)->erase(id);
  }

  for (const auto& target : settings.targets) {
    if (auto t = shared_->targets.lock()) {
      auto it = (*t)->find(target.id);
      if (it != (*t)->end()) it->second.name = target.name;
    }
    if (links_.count(target.id)) continue;
    if (auto t = shared_->targets.lock()) {
      TargetStatus status;
      status.id = target.id;
      status.name = target.name;
      status.ip = target.ip;
      (**t)[target.id] = std::move(status);
    }
    auto link = std::make_unique<TargetLink>(target.id, target);
    link->start(shared_, env_);
    links_[target.id] = std::move(link);
  }

  // A back end that died by itself is replaced; its reason stays shown until a new one runs.
  if (capture_ && capture_->failed()) release_capture();
  if (!capture_) start_capture();
  if (capture_) capture_->set_hotkeys(chords);
}

void InputController::start_capture() {
  std::weak_ptr<ControllerShared> weak = shared_;
  auto error_slot = capture_error_;
  capture::CaptureHooks hooks;
  hooks.on_event = [weak](const capture::CaptureEvent& e) {
    auto shared = weak.lock();
    return shared && shared->handle_capture_event(e);
  };
  hooks.being_controlled = being_controlled_;
  hooks.on_stopped = [weak, error_slot](const std::string& why) {
    log()->warn("[INPUT] Capture stopped: {}", why);
    if (auto e = error_slot->lock()) **e = why;
    if (auto shared = weak.lock()) shared->on_capture_lost();
  };
  hooks.on_grab_failed = [weak] {
    log()->warn("[INPUT] Can't grab keyboard and mouse; control returns here");
    if (auto shared = weak.lock()) shared->on_capture_lost();
  };
  auto started = start_capture_ ? start_capture_(std::move(hooks))
                                : tl::unexpected(std::string("no capture back end"));
  if (started) {
    capture_ = std::move(*started);
    log()->info("[INPUT] Capturing input with {}", capture_->name());
    if (auto e = capture_error_->lock()) (*e)->reset();
    if (auto s = shared_->state.lock()) {
      capture::CaptureBackend* backend = capture_.get();
      shared_->set_controlling_listener(**s,
                                        [backend](bool on) { backend->controlling_changed(on); });
    }
  } else {
    log()->warn("[INPUT] Capture unavailable: {}", started.error());
    if (auto e = capture_error_->lock()) **e = started.error();
  }
}

void InputController::release_capture() {
  // The listener points into the back end: nobody may reach it once it is gone.
  if (auto s = shared_->state.lock()) shared_->set_controlling_listener(**s, nullptr);
  if (capture_) {
    capture_->stop();
    capture_.reset();
  }
}

void InputController::drop_capture() {
  release_capture();
  if (auto e = capture_error_->lock()) (*e)->reset();
}

tl::expected<void, std::string> InputController::confirm_target(const std::string& id,
                                                                std::uint32_t code, bool matches) {
  if (!matches) {
    log()->warn("[INPUT] Pairing codes for {} didn't match; removing it", id);
    if (env_->remove_target) apply_settings(env_->remove_target(id));
    return {};
  }
  if (auto r = shared_->confirm_code(id, code); !r) return r;
  if (env_->mark_target_confirmed) env_->mark_target_confirmed(id);
  log()->info("[INPUT] Pairing with {} confirmed", id);
  return {};
}

void InputController::retry_capture(const InputSettings& settings) {
  drop_capture();
  if (enabled_) apply_settings(settings);
}

void InputController::stop() {
  if (auto s = shared_->state.lock()) {
    shared_->switch_target(**s, std::nullopt);
    (*s)->hotkeys.clear_held();
  }
  drop_capture();
  for (auto& [id, link] : links_) link->signal_stop();
  for (auto& [id, link] : links_) link->stop();
  links_.clear();
  if (auto t = shared_->targets.lock()) (*t)->clear();
  enabled_ = false;
}

tl::expected<void, std::string> InputController::set_active_target(
    const std::optional<std::string>& id) {
  if (!enabled_) return tl::unexpected(std::string("Enable “Control other devices” first"));
  if (id && !shared_->is_target_connected(*id)) {
    return tl::unexpected(std::string("That device is not connected"));
  }
  auto s = shared_->state.lock();
  if (!s) return tl::unexpected(std::string("Controller poisoned"));
  shared_->switch_target(**s, id);
  return {};
}

std::optional<std::string> InputController::capture_backend() const {
  if (!capture_ || capture_->failed()) return std::nullopt;
  return std::string(capture_->name());
}

std::optional<std::string> InputController::capture_error() const {
  auto e = capture_error_->lock();
  if (!e) return std::nullopt;
  return **e;
}

void InputController::write_status(core::json::Writer& w) const {
  std::optional<std::string> active;
  std::vector<std::string> order;
  if (auto s = shared_->state.lock()) {
    active = (*s)->active;
    order = (*s)->cycle_order;
  }
  std::vector<TargetStatus> entries;
  if (auto t = shared_->targets.lock()) {
    for (const auto& id : order) {
      auto it = (*t)->find(id);
      if (it != (*t)->end()) entries.push_back(it->second);
    }
  }
  w.begin_object();
  w.key("enabled").boolean(enabled_);
  w.key("capture_backend").optional_string(capture_backend());
  w.key("capture_error").optional_string(capture_error());
  w.key("active").optional_string(active);
  w.key("targets").begin_array();
  for (const auto& e : entries) e.write(w);
  w.end_array();
  w.end_object();
}

std::string InputController::status_json() const {
  core::json::Writer w;
  write_status(w);
  return w.take();
}

}  // namespace vendaro::input
