#include "input/control/shared.h"

#include <cmath>
#include <type_traits>

#include "core/log.h"

namespace vendaro::input {
namespace {

auto& log() {
  return controller_log();
}

}  // namespace

const std::shared_ptr<spdlog::logger>& controller_log() {
  static auto l = core::logger("vendaro_lib::input::controller");
  return l;
}

const char* to_string(LinkState s) {
  switch (s) {
    case LinkState::disconnected:
      return "disconnected";
    case LinkState::connecting:
      return "connecting";
    case LinkState::awaiting_approval:
      return "awaiting_approval";
    case LinkState::confirm_code:
      return "confirm_code";
    case LinkState::connected:
      return "connected";
    case LinkState::rejected:
      return "rejected";
    case LinkState::key_mismatch:
      return "key_mismatch";
  }
  return "disconnected";
}

void TargetStatus::write(core::json::Writer& w) const {
  w.begin_object();
  w.key("id").string(id);
  w.key("name").string(name);
  w.key("ip").string(ip);
  w.key("state").string(to_string(state));
  w.key("pairing_code");
  if (pairing_code) {
    w.u64(*pairing_code);
  } else {
    w.null();
  }
  w.key("needs_confirmation").boolean(needs_confirmation);
  w.key("error").optional_string(error);
  w.end_object();
}

ControllerShared::ControllerShared(std::shared_ptr<ClipboardPeers> clipboard,
                                   const core::Clock& clock)
    : clipboard_(clipboard ? std::move(clipboard) : make_idle_clipboard()), clock_(clock) {}

void ControllerShared::set_controlling_listener(ControllerState&,
                                                std::function<void(bool)> listener) {
  controlling_listener_ = std::move(listener);
  if (controlling_listener_) controlling_listener_(controlling_.load());
}

void ControllerShared::set_controlling(ControllerState&, bool on) {
  if (controlling_.exchange(on) != on && controlling_listener_) controlling_listener_(on);
}

std::optional<InputMessage> ControllerShared::message_for(
    const ControllerState& s, const capture::CaptureEvent& event) const {
  return std::visit(
      [&](const auto& e) -> std::optional<InputMessage> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, capture::PointerMotion>) {
          float dx = e.dx * s.pointer_speed, dy = e.dy * s.pointer_speed;
          // The target refuses a link that carries non-finite motion.
          if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
          return InputMessage::PointerMotion{dx, dy};
        } else if constexpr (std::is_same_v<T, capture::MouseButton>) {
          return InputMessage::MouseButton{e.code, e.pressed};
        } else if constexpr (std::is_same_v<T, capture::Scroll>) {
          if (!std::isfinite(e.dx) || !std::isfinite(e.dy)) return std::nullopt;
          return InputMessage::Scroll{e.dx, e.dy};
        } else {
          return InputMessage::Key{e.code, e.pressed};
        }
      },
      event);
}

bool ControllerShared::handle_capture_event(const capture::CaptureEvent& event) {
  auto s = state.lock();
  if (!s) return false;
  if (auto* key = std::get_if<capture::Key>(&event)) {
    auto outcome = (*s)->hotkeys.match(key->code, key->pressed);
    if (auto* fire = std::get_if<hotkey::Fire>(&outcome)) {
      log()->info("[INPUT] Hotkey: {}", debug_text(fire->action));
      carry_out(**s, fire->action);
      return true;
    }
    if (std::holds_alternative<hotkey::Swallow>(outcome)) return true;
    if (std::holds_alternative<hotkey::Repeat>(outcome)) return (*s)->engaged;
  }
  bool was_engaged = (*s)->engaged;
  try_engage(**s);
  if (!was_engaged) return (*s)->engaged;
  if ((*s)->active) {
    if (auto msg = message_for(**s, event)) send_to_target(*(*s)->active, std::move(*msg));
  }
  return true;
}

void ControllerShared::carry_out(ControllerState& s, const HotkeyAction& action) {
  if (std::holds_alternative<HotkeyLocal>(action)) {
    switch_target(s, std::nullopt);
  } else if (auto* t = std::get_if<HotkeyTarget>(&action)) {
    if (is_target_connected(t->id)) {
      switch_target(s, t->id);
    } else {
      log()->info("[INPUT] Hotkey for {} ignored: not connected", t->id);
    }
  } else {
    std::vector<std::optional<std::string>> ring{std::nullopt};
    for (const auto& id : s.cycle_order) {
      if (is_target_connected(id)) ring.emplace_back(id);
    }
    std::size_t pos = 0;
    if (s.active) {
      for (std::size_t i = 0; i < ring.size(); ++i) {
        if (ring[i] == s.active) {
          pos = i;
          break;
        }
      }
    }
    switch_target(s, ring[(pos + 1) % ring.size()]);
  }
}

void ControllerShared::switch_target(ControllerState& s, const std::optional<std::string>& next) {
  if (!s.active) {
    if (!next) return;
    s.engaged = false;
    s.switched_at = clock_.now();
  } else {
    if (next && *next == *s.active) return;
    std::string previous = *s.active;
    s.active.reset();
    if (s.engaged) send_to_target(previous, InputMessage::ReleaseControl{});
    log()->info("[INPUT] Released control of {}", previous);
    s.engaged = false;
    if (next) {
      s.switched_at = clock_.now();
    } else {
      s.switched_at.reset();
    }
  }
  set_controlling(s, false);
  s.active = next;
  if (next) log()->info("[INPUT] Switching control to {}", *next);
  try_engage(s);
}

void ControllerShared::try_engage(ControllerState& s) {
  if (s.engaged || !s.active) return;
  if (s.hotkeys.any_held()) {
    if (!s.switched_at) return;
    if (clock_.now() - *s.switched_at < HELD_KEYS_GRACE) return;
    log()->info("[INPUT] Keys still reported held; switching anyway");
    s.hotkeys.clear_held();
  }
  s.switched_at.reset();
  set_controlling(s, true);
  clipboard_->check_now();
  send_to_target(*s.active, InputMessage::TakeControl{});
  s.engaged = true;
}

void ControllerShared::send_to_target(const std::string& id, InputMessage msg) {
  auto t = targets.lock();
  if (!t) return;
  auto it = (*t)->find(id);
  if (it == (*t)->end() || !it->second.link_queue) return;
  it->second.link_queue->push(std::move(msg));
}

bool ControllerShared::is_target_connected(const std::string& id) {
  auto t = targets.lock();
  if (!t) return false;
  auto it = (*t)->find(id);
  return it != (*t)->end() && it->second.link_queue.has_value();
}

void ControllerShared::on_control_taken_back(const std::string& id) {
  auto s = state.lock();
  if (!s || (*s)->active != id) return;
  log()->info("[INPUT] {} took back control; control returns here", id);
  switch_target(**s, std::nullopt);
}

void ControllerShared::on_link_lost(const std::string& id) {
  auto s = state.lock();
  if (!s || (*s)->active != id) return;
  log()->warn("[INPUT] Lost the link to {}; control returns here", id);
  (*s)->engaged = false;
  switch_target(**s, std::nullopt);
}

void ControllerShared::on_capture_lost() {
  auto s = state.lock();
  if (!s) return;
  switch_target(**s, std::nullopt);
}

void ControllerShared::forward_ui_event(const capture::CaptureEvent& event) {
  auto s = state.lock();
  if (!s || !(*s)->engaged || !(*s)->active) return;
  if (auto msg = message_for(**s, event)) send_to_target(*(*s)->active, std::move(*msg));
}

void ControllerShared::forward_ui_text(std::string text) {
  auto s = state.lock();
  if (!s || !(*s)->engaged || !(*s)->active) return;
  send_to_target(*(*s)->active, InputMessage::Text{std::move(text)});
}

void ControllerShared::mark_awaiting_approval(const std::string& id, std::uint32_t code) {
  auto t = targets.lock();
  if (!t) return;
  auto it = (*t)->find(id);
  if (it == (*t)->end()) return;
  it->second.state = LinkState::awaiting_approval;
  it->second.pairing_code = code;
  it->second.error.reset();
}

bool ControllerShared::on_pairing_accepted(const std::string& id, LinkQueue::Sender sender) {
  auto t = targets.lock();
  if (!t) return false;
  auto it = (*t)->find(id);
  if (it == (*t)->end()) return false;
  if (it->second.needs_confirmation) {
    it->second.pending_link_queue = std::move(sender);
    it->second.state = LinkState::confirm_code;
    it->second.error.reset();
    return false;
  }
  mark_linked(it->second, id, std::move(sender));
  return true;
}

void ControllerShared::mark_linked(TargetStatus& entry, const std::string& id,
                                   LinkQueue::Sender sender) {
  LinkQueue::Sender sink = sender;
  clipboard_->add_peer("target:" + id, [sink](const InputMessage& msg) { return sink.push(msg); });
  entry.state = LinkState::connected;
  entry.pairing_code.reset();
  entry.error.reset();
  entry.link_queue = std::move(sender);
}

void ControllerShared::mark_declined(const std::string& id) {
  auto t = targets.lock();
  if (!t) return;
  auto it = (*t)->find(id);
  if (it == (*t)->end()) return;
  it->second.state = LinkState::rejected;
  it->second.pairing_code.reset();
  it->second.error = "The other device declined pairing";
}

tl::expected<void, std::string> ControllerShared::confirm_code(const std::string& id,
                                                               std::uint32_t code) {
  auto t = targets.lock();
  if (!t) return tl::unexpected(std::string("Controller poisoned"));
  auto it = (*t)->find(id);
  if (it == (*t)->end()) return tl::unexpected(std::string("That device isn't connecting"));
  TargetStatus& entry = it->second;
  if (!entry.needs_confirmation || entry.pairing_code != code) {
    return tl::unexpected(std::string("That code is out of date; compare the one shown now"));
  }
  entry.needs_confirmation = false;
  if (auto pending = std::exchange(entry.pending_link_queue, std::nullopt)) {
    mark_linked(entry, id, std::move(*pending));
  }
  return {};
}

}  // namespace vendaro::input
