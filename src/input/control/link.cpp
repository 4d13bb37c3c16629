#include "input/control/link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "core/log.h"
#include "core/quick_wake.h"
#include "core/thread_name.h"
#include "input/clipboard/chunk_backlog.h"
#include "input/control/link_queue.h"
#include "input/control/shared.h"
#include "input/wire/identity.h"

namespace vendaro::input {
namespace {

auto& log() {
  return controller_log();
}

}  // namespace

tl::expected<SecureLink, std::string> dial_target(const std::string& host,
                                                  const DeviceIdentity& identity,
                                                  const std::string& device_name,
                                                  const LinkEnvironment::SocketSeen& on_socket,
                                                  LinkOptions options) {
  options.on_connected = on_socket;
  return connect_secure_link(host, identity, device_name, options);
}

// ---- TargetLink ----

TargetLink::TargetLink(std::string id, InputTarget target)
    : id_(std::move(id)), shared_(std::make_shared<Shared>()) {
  if (auto t = shared_->target.lock()) **t = std::move(target);
}

TargetLink::~TargetLink() {
  stop();
}

bool TargetLink::start(std::shared_ptr<ControllerShared> shared,
                       std::shared_ptr<const LinkEnvironment> env) {
  try {
    thread_ = std::thread([id = id_, shared, env, link = shared_] {
      core::set_thread_name("input-link-" + id);
      core::ask_for_quick_wakes();  // keys that find it busy wait for it
      run_target_link(id, *shared, *env, *link);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TargetLink::signal_stop() {
  shared_->stop = true;
  if (auto l = shared_->live_link.lock()) {
    if (**l) (**l)->close();
  }
  std::lock_guard l(shared_->dialing_mu);
  if (shared_->dialing_fd >= 0) ::shutdown(shared_->dialing_fd, SHUT_RDWR);
}

void TargetLink::stop() {
  signal_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<InputTarget> TargetLink::target() const {
  auto t = shared_->target.lock();
  if (!t) return std::nullopt;
  return **t;
}

bool link_needs_restart(const std::optional<InputTarget>& running, const InputTarget* next) {
  if (!next || !running) return true;
  if (running->ip != next->ip) return true;
  if (running->fingerprint.has_value() != next->fingerprint.has_value()) return true;
  return running->fingerprint && *running->fingerprint != *next->fingerprint;
}

// ---- the worker ----

namespace {

class Worker {
 public:
  Worker(const std::string& id, ControllerShared& shared, const LinkEnvironment& env,
         TargetLink::Shared& link)
      : id_(id), shared_(shared), env_(env), link_(link) {}

  void run() {
    while (!link_.stop) attempt();
  }

 private:
  template <class F>
  void with_entry(F&& f) {
    auto t = shared_.targets.lock();
    if (!t) return;
    auto it = (*t)->find(id_);
    if (it != (*t)->end()) f(it->second);
  }

  void pause(std::chrono::milliseconds d) {
    const auto& clock = *env_.clock;
    auto start = clock.now();
    for (;;) {
      if (link_.stop) return;
      std::this_thread::sleep_for(env_.wait_slice);
      if (clock.now() - start >= d) return;
    }
  }

  void fail(const std::string& e) {
    log()->debug("[INPUT] {}: {}", id_, e);
    with_entry([&](TargetStatus& s) {
      s.state = LinkState::disconnected;
      s.pairing_code.reset();
      s.needs_confirmation = false;
      s.error = e;
    });
    retry_ = std::min(retry_ * 2, LINK_RETRY_MAX);
    pause(retry_);
  }

  void attempt() {
    InputTarget target;
    {
      auto t = link_.target.lock();
      if (!t) return fail("poisoned");
      target = **t;
    }
    std::string address;
    if (target.fingerprint && env_.resolver) {
      if (auto a = env_.resolver(*target.fingerprint)) address = *a;
    }
    if (address.empty()) address = target.ip;
    if (address.empty()) return fail("No address for this device yet");
    with_entry([&](TargetStatus& s) {
      s.state = LinkState::connecting;
      s.ip = address;
    });

    auto connected = env_.connect(address, [&](int fd) {
      std::lock_guard l(link_.dialing_mu);
      link_.dialing_fd = ::dup(fd);
      if (link_.stop && link_.dialing_fd >= 0) ::shutdown(link_.dialing_fd, SHUT_RDWR);
    });
    {
      std::lock_guard l(link_.dialing_mu);
      if (link_.dialing_fd >= 0) ::close(link_.dialing_fd);
      link_.dialing_fd = -1;
    }
    if (link_.stop) return;
    if (!connected) return fail(connected.error());
    SecureLink link = std::move(*connected);

    if (!target.fingerprint) {
      if (auto t = link_.target.lock()) (*t)->fingerprint = link.peer_fingerprint;
      if (env_.set_target_fingerprint) env_.set_target_fingerprint(id_, link.peer_fingerprint);
    } else if (!same_fingerprint(*target.fingerprint, link.peer_fingerprint)) {
      link.close();
      with_entry([&](TargetStatus& s) {
        s.state = LinkState::key_mismatch;
        s.error = address +
                  " has a different identity than the paired device; remove and re-add it if "
                  "this is expected";
      });
      pause(LINK_DECLINED_WAIT);
      return;
    }

    bool confirmed = false;
    if (env_.settings_snapshot) {
      for (const auto& t : env_.settings_snapshot().targets) {
        if (t.id == id_) {
          confirmed = t.confirmed;
          break;
        }
      }
    }
    with_entry([&](TargetStatus& s) {
      s.needs_confirmation = !confirmed;
      if (confirmed) {
        s.pairing_code.reset();
      } else {
        s.pairing_code = link.code;
      }
    });
    if (auto l = link_.live_link.lock()) **l = link.sender;

    bool declined = live(std::move(link));
    if (declined) {
      pause(LINK_DECLINED_WAIT);
    } else {
      retry_ = LINK_RETRY_INITIAL;
      pause(LINK_RETRY_INITIAL);
    }
  }

  // Runs one live link to its end; answers whether the target declined.
  bool live(SecureLink link) {
    // A key goes out on the thread that captured it whenever this worker has nothing to write;
    // clipboard chunks always queue, behind keys.
    auto [sender, receiver] = LinkQueue::make(
        [link_sender = link.sender](const InputMessage& m) -> tl::expected<bool, std::string> {
          if (m.is<InputMessage::ClipboardChunk>()) return false;
          return link_sender.try_send(m);
        });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto declined = std::make_shared<std::atomic<bool>>(false);
    std::string peer = "target:" + id_;
    LinkSender link_sender = link.sender;
    std::thread reader;
    try {
      reader = std::thread([&, sender = std::move(sender), link_receiver = std::move(link.receiver),
                            ended, declined, code = link.code,
                            peer_name = link.peer_name]() mutable {
        receive_loop(link_receiver, std::move(sender), peer, peer_name, code, *ended, *declined);
      });
    } catch (const std::system_error& e) {
      link_sender.close();
      fail(e.what());
      return false;
    }

    // Only the newest transfer waits: keys overtake it, and a slow link does not pile up copies.
    clipboard::ChunkBacklog backlog;
    const auto& clock = *env_.clock;
    auto last_ping = clock.now();
    InputMessage msg;
    while (!link_.stop && !*ended) {
      std::chrono::milliseconds wait{0};
      if (backlog.empty()) {
        auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - last_ping);
        wait = std::max(std::chrono::milliseconds(0), LINK_PING_INTERVAL - since);
        // Stop and the end of the receive thread are looked at at least this often.
        wait = std::min(wait, std::chrono::milliseconds(200));
      }
      auto status = receiver.pop(msg, wait);
      bool have = false;
      if (status == LinkQueue::Receiver::Status::closed) break;
      if (status == LinkQueue::Receiver::Status::failed) {
        log()->info("[INPUT] Sending to {} failed: {}", id_, receiver.failure());
        break;
      }
      if (status == LinkQueue::Receiver::Status::message) {
        if (auto* chunk = std::get_if<InputMessage::ClipboardChunk>(&msg.kind())) {
          backlog.push(std::move(*chunk));
          continue;
        }
        have = true;
      } else if (auto chunk = backlog.pop()) {
        msg = InputMessage(std::move(*chunk));
        have = true;
      }
      if (have) {
        if (auto r = link_sender.send(msg); !r) {
          log()->info("[INPUT] Sending to {} failed: {}", id_, r.error());
          break;
        }
      }
      if (clock.now() - last_ping >= LINK_PING_INTERVAL) {
        if (auto r = link_sender.send(InputMessage::Ping{}); !r) {
          log()->info("[INPUT] Ping to {} failed: {}", id_, r.error());
          break;
        }
        last_ping = clock.now();
      }
    }

    with_entry([&](TargetStatus& s) {
      s.link_queue.reset();
      s.pending_link_queue.reset();
      if (s.state != LinkState::rejected) s.state = LinkState::disconnected;
      s.pairing_code.reset();
      s.needs_confirmation = false;
    });
    link_sender.close();
    reader.join();
    shared_.clipboard().remove_peer(peer);
    if (auto l = link_.live_link.lock()) (*l)->reset();
    shared_.on_link_lost(id_);
    return *declined;
  }

  void receive_loop(LinkReceiver& receiver, LinkQueue::Sender sender, const std::string& peer,
                    const std::string& peer_name, std::uint32_t code, std::atomic<bool>& ended,
                    std::atomic<bool>& declined) {
    for (;;) {
      auto msg = receiver.receive();
      if (!msg) {
        log()->info("[INPUT] Link to {} ended: {}", id_, msg.error());
        break;
      }
      if (msg->is<InputMessage::PairingPending>()) {
        shared_.mark_awaiting_approval(id_, code);
      } else if (msg->is<InputMessage::PairingAccepted>()) {
        if (shared_.on_pairing_accepted(id_, sender)) {
          log()->info("[INPUT] Linked to {} ({})", peer_name, id_);
        } else {
          log()->info("[INPUT] {} ({}) accepted; waiting for the code to be confirmed here",
                      peer_name, id_);
        }
      } else if (msg->is<InputMessage::PairingDeclined>()) {
        declined = true;
        shared_.mark_declined(id_);
        break;
      } else if (msg->is<InputMessage::ControlTakenBack>()) {
        shared_.on_control_taken_back(id_);
      } else if (auto* chunk = msg->get_if<InputMessage::ClipboardChunk>()) {
        shared_.clipboard().receive_chunk(peer, *chunk);
      }
    }
    ended = true;
  }

  const std::string& id_;
  ControllerShared& shared_;
  const LinkEnvironment& env_;
  TargetLink::Shared& link_;
  std::chrono::milliseconds retry_ = LINK_RETRY_INITIAL;
};

}  // namespace

void run_target_link(const std::string& id, ControllerShared& shared, const LinkEnvironment& env,
                     TargetLink::Shared& link) {
  Worker(id, shared, env, link).run();
}

}  // namespace vendaro::input
