#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/log.h"
#include "input/capture/capture.h"
#include "input/clipboard/peers.h"
#include "input/control/hotkeys.h"
#include "input/control/link_queue.h"
#include "input/wire/protocol.h"

// The decision core of the controlling side, shared by the controller, the capture callback, the
// link workers and the commands: which device has control, the hotkeys, forwarding captured and
// page input to the engaged target, and the target table the page sees.
namespace vendaro::input {

// The logger of the controlling side and its link workers.
const std::shared_ptr<spdlog::logger>& controller_log();

// Longest wait of an engagement for held keys to be released.
inline constexpr std::chrono::milliseconds HELD_KEYS_GRACE{1500};

enum class LinkState {
  disconnected,
  connecting,
  awaiting_approval,
  confirm_code,
  connected,
  rejected,
  key_mismatch
};
const char* to_string(LinkState s);

struct TargetStatus {
  std::string id;
  std::string name;
  std::string ip;
  LinkState state = LinkState::connecting;
  std::optional<std::uint32_t> pairing_code;
  bool needs_confirmation = false;
  std::optional<std::string> error;
  std::optional<LinkQueue::Sender> link_queue;
  std::optional<LinkQueue::Sender> pending_link_queue;

  void write(core::json::Writer& w) const;
};

struct ControllerState {
  HotkeyMatcher hotkeys;
  std::vector<std::string> cycle_order;
  std::optional<std::string> active;
  std::optional<core::Clock::TimePoint> switched_at;
  float pointer_speed = 1.0f;
  bool engaged = false;
};

// Shared by the controller, the capture callback, link workers and commands. Lock order: `state`
// before `targets`; a thread holding `targets` never takes `state`.
class ControllerShared {
 public:
  explicit ControllerShared(std::shared_ptr<ClipboardPeers> clipboard = nullptr,
                            const core::Clock& clock = core::system_clock());

  core::Guarded<ControllerState> state;
  core::Guarded<std::map<std::string, TargetStatus>> targets;
  // True exactly while engaged; read without the lock.
  const std::atomic<bool>& controlling() const { return controlling_; }
  ClipboardPeers& clipboard() { return *clipboard_; }
  const core::Clock& clock() const { return clock_; }

  // Told of every change of `controlling`, under the state lock (capture grabs on it).
  void set_controlling_listener(ControllerState& s, std::function<void(bool)> listener);

  // The capture callback: true swallows the event here.
  bool handle_capture_event(const capture::CaptureEvent& event);
  void switch_target(ControllerState& s, const std::optional<std::string>& next);
  void try_engage(ControllerState& s);
  void send_to_target(const std::string& id, InputMessage msg);
  bool is_target_connected(const std::string& id);
  void on_control_taken_back(const std::string& id);
  void on_link_lost(const std::string& id);
  // Capture ended by itself, or could not take the keyboard and mouse: control returns here.
  void on_capture_lost();
  void forward_ui_event(const capture::CaptureEvent& event);
  void forward_ui_text(std::string text);

  // Pairing steps of the link workers.
  void mark_awaiting_approval(const std::string& id, std::uint32_t code);
  bool on_pairing_accepted(const std::string& id, LinkQueue::Sender sender);
  // With the `targets` lock held.
  void mark_linked(TargetStatus& entry, const std::string& id, LinkQueue::Sender sender);
  void mark_declined(const std::string& id);
  // The user here saw the same code: the target stops waiting, and a link held back for this
  // puts the target into service. Errors: "Controller poisoned", "That device isn't connecting",
  // "That code is out of date; compare the one shown now" (nothing changes then).
  tl::expected<void, std::string> confirm_code(const std::string& id, std::uint32_t code);

 private:
  void set_controlling(ControllerState& s, bool on);
  void carry_out(ControllerState& s, const HotkeyAction& action);
  std::optional<InputMessage> message_for(const ControllerState& s,
                                          const capture::CaptureEvent& event) const;

  std::atomic<bool> controlling_{false};
  std::function<void(bool)> controlling_listener_;  // under the state lock
  std::shared_ptr<ClipboardPeers> clipboard_;
  const core::Clock& clock_;
};

}  // namespace vendaro::input
