#include "input/receive/receiver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "core/guarded.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/quick_wake.h"
#include "core/thread_group.h"
#include "core/thread_name.h"
#include "net/address.h"
#include "net/tcp.h"

namespace vendaro::input {
namespace {

auto log() {
  static auto l = core::logger("vendaro_lib::input::receiver");
  return l;
}

constexpr auto ACCEPT_WAIT = std::chrono::milliseconds(50);
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(200);
constexpr auto ADVERT_INTERVAL = std::chrono::seconds(1);
constexpr int LISTEN_BACKLOG = 16;

enum class Decision { Pending, Accepted, Declined };

struct HostEntry {
  std::string name;
  std::string fingerprint;
  HostSession::Close close;
  HostSession::Send send;
  std::uint32_t code = 0;
};

struct PendingPairing {
  std::string name;
  std::string fingerprint;
  std::uint32_t code = 0;
  Decision decision = Decision::Pending;
};

}  // namespace

tl::expected<std::thread, std::string> start_named_thread(const char* name,
                                                          std::function<void()> body) {
  try {
    return std::thread([name = std::string(name), body = std::move(body)] {
      core::set_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return tl::unexpected(core::os_error_text(e.code().value()));
  }
}

struct ReceiverShared {
  ReceiverShared(DeviceIdentity id, std::string n, std::shared_ptr<InputSettingsStore> s,
                 std::shared_ptr<ClipboardPeers> c, AdvertSink a, ReceiverOptions o)
      : identity(id),
        name(std::move(n)),
        settings(std::move(s)),
        clipboard(std::move(c)),
        advert(std::move(a)),
        options(std::move(o)) {}

  const DeviceIdentity identity;
  const std::string name;
  const std::shared_ptr<InputSettingsStore> settings;
  const std::shared_ptr<ClipboardPeers> clipboard;
  const AdvertSink advert;
  const ReceiverOptions options;

  core::Guarded<TrackedInjector> injector;
  // The injector's name, kept apart so that status and adverts never wait on injection. Set
  // with the injector lock held.
  core::Guarded<std::optional<std::string>> backend_name;
  core::Guarded<std::optional<std::string>> backend_error;
  // The controlling connection id (0: none). Changed only with both the slot and the injector
  // locked, so a reader holding either sees a settled value.
  core::Guarded<std::uint64_t> slot{0};
  std::atomic<std::uint64_t> controller{0};
  core::Guarded<std::map<std::uint64_t, HostEntry>> connections;
  core::Guarded<std::map<std::uint64_t, PendingPairing>> pending;
  // Second handles on the connections still in their handshake, so stopping can end them.
  core::Guarded<std::map<std::uint64_t, net::TcpStream>> handshaking;
  std::atomic<std::uint64_t> next_handshake{1};
  std::atomic<std::uint64_t> next_connection_id{1};
  std::atomic<std::size_t> open_connections{0};
  std::atomic<bool> running{false};
  std::atomic<bool> backend_starting{false};
  // The injector set-up and host-connection threads; joined by the receiver when it goes.
  core::ThreadGroup threads;

  // Lets go of control: of `id` only, or of whoever holds it.
  void release_control(std::optional<std::uint64_t> id) {
    auto s = slot.lock();
    if (!s) return;
    if (**s == 0 || (id && **s != *id)) return;
    auto inj = injector.lock();
    **s = 0;
    controller.store(0);
    if (inj) (*inj)->release_all();
  }

  void publish_advert() {
    InputAdvertRecord a;
    a.fingerprint = identity.fingerprint();
    if (backend_starting.load()) {
      a.needs.push_back("consent");
    } else {
      bool have = has_backend();
      bool failed = false;
      if (auto e = backend_error.lock()) failed = (*e)->has_value();
      if (!have && failed) a.needs.push_back("input");
    }
    if (advert) advert(std::move(a));
  }

  void clear_advert() {
    if (advert) advert(std::nullopt);
  }

  bool has_backend() {
    auto n = backend_name.lock();
    return n && (*n)->has_value();
  }

  // Installs a new back end, or none; what the old one held is let go first.
  void replace_injector(InjectorPtr next) {
    auto inj = injector.lock();
    if (!inj) return;
    std::optional<std::string> name;
    if (next) name = next->name();
    (*inj)->replace(std::move(next));
    if (auto n = backend_name.lock()) **n = std::move(name);
  }

  void set_backend_error(std::optional<std::string> e) {
    if (auto g = backend_error.lock()) **g = std::move(e);
  }

  void ensure_injector(const std::shared_ptr<ReceiverShared>& self) {
    if (has_backend()) return;
    bool expected = false;
    if (!backend_starting.compare_exchange_strong(expected, true)) return;
    auto t = threads.spawn_with(starter("input-injector"), [self] { self->injector_setup(); });
    if (!t) {
      std::string text = "Can't start the input-injector thread: " + t.error();
      log()->warn("[INPUT] {}", text);
      set_backend_error(std::move(text));
      backend_starting.store(false);
    }
  }

  core::ThreadGroup::Starter starter(const char* name) const {
    return [this, name](std::function<void()> body) {
      return options.start_thread(name, std::move(body));
    };
  }

  void injector_setup() {
    auto token = settings->snapshot().portal_restore_token;
    auto store = settings;
    auto made = options.injector_factory(
        std::move(token), [store](std::string t) { (void)store->set_restore_token(std::move(t)); });
    if (made) {
      log()->info("[INPUT] Injecting input with {}", (*made)->name());
      replace_injector(std::move(*made));
      set_backend_error(std::nullopt);
    } else {
      log()->warn("[INPUT] {}", made.error());
      set_backend_error(made.error());
    }
    backend_starting.store(false);
  }

  void listener_loop(net::TcpListener listener, std::uint16_t port,
                     const std::shared_ptr<ReceiverShared>& self) {
    log()->info("[INPUT] Accepting hosts on port {}", port);
    auto last_advert = std::chrono::steady_clock::now();
    while (running.load()) {
      auto now = std::chrono::steady_clock::now();
      if (now - last_advert >= ADVERT_INTERVAL) {
        publish_advert();
        last_advert = now;
      }
      auto accepted = listener.accept(ACCEPT_WAIT);
      if (!accepted) {
        log()->warn("[INPUT] Accept error: {}", accepted.error().text);
        std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
        continue;
      }
      if (!*accepted) continue;
      net::TcpStream stream = std::move((*accepted)->stream);
      std::string peer_text = (*accepted)->peer.to_string();
      if (open_connections.fetch_add(1) >= options.max_connections) {
        open_connections.fetch_sub(1);
        log()->warn("[INPUT] Too many connections; dropping {}", peer_text);
        continue;  // the stream closes here
      }
      auto body = [self, s = std::make_shared<net::TcpStream>(std::move(stream)), peer_text] {
        core::ask_for_quick_wakes();  // it injects every key the host sends
        self->host_connection(std::move(*s), peer_text, self);
        self->open_connections.fetch_sub(1);
      };
      threads.reap();
      auto t = threads.spawn_with(starter("input-host"), std::move(body));
      if (!t) {
        open_connections.fetch_sub(1);
        log()->warn("[INPUT] Can't start the input-host thread for {}: {}", peer_text, t.error());
      }
    }
    log()->info("[INPUT] Listener stopped");
  }

  void host_connection(net::TcpStream stream, const std::string& peer_text,
                       const std::shared_ptr<ReceiverShared>& self);
};

// ---- HostSession ----

HostSession::HostSession(std::shared_ptr<ReceiverShared> shared, std::string name,
                         std::string fingerprint, std::uint32_t code, Send send, Close close)
    : shared_(std::move(shared)),
      id_(shared_->next_connection_id.fetch_add(1)),
      name_(std::move(name)),
      fingerprint_(std::move(fingerprint)),
      code_(code),
      send_(std::move(send)),
      close_(std::move(close)),
      peer_name_("host:" + std::to_string(id_)),
      started_(shared_->options.clock->now()) {}

HostSession::~HostSession() {
  close();
}

bool HostSession::open() {
  log()->info("[INPUT] Host {} ({}) connected", name_, fingerprint_);
  if (auto c = shared_->connections.lock()) {
    (**c)[id_] = HostEntry{name_, fingerprint_, close_, send_, code_};
  }
  auto snapshot = shared_->settings->snapshot();
  for (const auto& h : snapshot.trusted_hosts)
    trusted_ = trusted_ || same_fingerprint(h.fingerprint, fingerprint_);
  started_ = shared_->options.clock->now();

  if (trusted_) {
    add_clipboard_peer();
    return send_(InputMessage::PairingAccepted{}).has_value();
  }
  bool room = false;
  if (auto p = shared_->pending.lock()) {
    room = (*p)->size() < shared_->options.max_pending;
    if (room) (**p)[id_] = PendingPairing{name_, fingerprint_, code_, Decision::Pending};
  }
  if (!room) {
    log()->warn("[INPUT] Too many pairing requests; turning away {}", name_);
    (void)send_(InputMessage::PairingDeclined{});
    return false;
  }
  return send_(InputMessage::PairingPending{code_}).has_value();
}

void HostSession::add_clipboard_peer() {
  auto send = send_;
  shared_->clipboard->add_peer(peer_name_,
                               [send](const InputMessage& m) { return send(m).has_value(); });
}

bool HostSession::handle(const InputMessage& msg) {
  if (!trusted_) {
    if (msg.is<InputMessage::Ping>() && !send_(InputMessage::Pong{})) return false;
    return check_pairing_decision();
  }
  return std::visit(
      [&](const auto& m) -> bool {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, InputMessage::Ping>) {
          return send_(InputMessage::Pong{}).has_value();
        } else if constexpr (std::is_same_v<T, InputMessage::TakeControl>) {
          take_control();
        } else if constexpr (std::is_same_v<T, InputMessage::ReleaseControl>) {
          shared_->release_control(id_);
          shared_->clipboard->check_now();
        } else if constexpr (std::is_same_v<T, InputMessage::PointerMotion> ||
                             std::is_same_v<T, InputMessage::MouseButton> ||
                             std::is_same_v<T, InputMessage::Scroll> ||
                             std::is_same_v<T, InputMessage::Key> ||
                             std::is_same_v<T, InputMessage::Text>) {
          inject(msg);
        } else if constexpr (std::is_same_v<T, InputMessage::ClipboardChunk>) {
          shared_->clipboard->receive_chunk(peer_name_, m);
        }
        return true;
      },
      msg.kind());
}

bool HostSession::check_pairing_decision() {
  Decision d = Decision::Pending;
  if (auto p = shared_->pending.lock()) {
    auto it = (*p)->find(id_);
    if (it != (*p)->end()) d = it->second.decision;
  }
  switch (d) {
    case Decision::Pending:
      if (shared_->options.clock->now() - started_ > shared_->options.pairing_timeout) {
        (void)send_(InputMessage::PairingDeclined{});
        return false;
      }
      return true;
    case Decision::Declined:
      (void)send_(InputMessage::PairingDeclined{});
      return false;
    case Decision::Accepted:
      break;
  }
  shared_->settings->add_trusted_host(TrustedHost{fingerprint_, name_});
  if (auto p = shared_->pending.lock()) (*p)->erase(id_);
  log()->info("[INPUT] Paired with {}", name_);
  trusted_ = true;
  add_clipboard_peer();
  return send_(InputMessage::PairingAccepted{}).has_value();
}

void HostSession::take_control() {
  auto s = shared_->slot.lock();
  if (!s) return;
  auto inj = shared_->injector.lock();
  if (inj && (*inj)->has_injector()) {
    // What the previous host holds is let go before this host's input arrives.
    if (**s != 0 && **s != id_) (*inj)->release_all();
    (*inj)->get()->on_take_control();
  }
  **s = id_;
  shared_->controller.store(id_);
}

void HostSession::inject(const InputMessage& msg) {
  if (shared_->controller.load() != id_) return;
  if (auto* x = msg.get_if<InputMessage::Text>()) {
    type_text(x->text);
    return;
  }
  auto inj = shared_->injector.lock();
  if (!inj) return;
  // Control may have moved on between the check above and taking this lock.
  if (shared_->controller.load() != id_ || !(*inj)->has_injector()) return;
  TrackedInjector& t = **inj;
  InjectResult r;
  if (auto* m = msg.get_if<InputMessage::PointerMotion>()) {
    r = t.get()->move_pointer(m->dx, m->dy);
  } else if (auto* b = msg.get_if<InputMessage::MouseButton>()) {
    r = t.button(b->code, b->pressed);
  } else if (auto* w = msg.get_if<InputMessage::Scroll>()) {
    r = t.get()->scroll(w->dx, w->dy);
  } else if (auto* k = msg.get_if<InputMessage::Key>()) {
    r = t.key(k->code, k->pressed);
  }
  if (!r) log()->warn("[INPUT] Injection failed: {}", r.error());
}

// A long text can take seconds when the back end has to wait between characters: it waits
// without the injector lock, so status, releases and other hosts are not held up, and it stops
// when control or the back end changes meanwhile.
void HostSession::type_text(std::string_view text) {
  std::optional<std::string> failure;
  const InputInjector* typing_on = nullptr;
  while (!text.empty()) {
    std::optional<std::chrono::steady_clock::time_point> resume_at;
    {
      auto inj = shared_->injector.lock();
      if (!inj || shared_->controller.load() != id_ || !(*inj)->has_injector()) break;
      InputInjector* injector = (*inj)->get();
      if (typing_on != nullptr && injector != typing_on) break;
      typing_on = injector;
      auto part = injector->type_text_part(text);
      if (!part.result && !failure) failure = part.result.error();
      text.remove_prefix(std::min(part.typed, text.size()));
      resume_at = part.resume_at;
    }
    if (!resume_at) break;
    std::this_thread::sleep_until(*resume_at);
  }
  if (failure) log()->warn("[INPUT] Injection failed: {}", *failure);
}

void HostSession::close() {
  if (closed_) return;
  closed_ = true;
  shared_->clipboard->remove_peer(peer_name_);
  if (close_) close_();
  if (auto p = shared_->pending.lock()) (*p)->erase(id_);
  if (auto c = shared_->connections.lock()) (*c)->erase(id_);
  shared_->release_control(id_);
  log()->info("[INPUT] Host {} disconnected", name_);
}

void ReceiverShared::host_connection(net::TcpStream stream, const std::string& peer_text,
                                     const std::shared_ptr<ReceiverShared>& self) {
  // A peer that says nothing must not hold up stopping for the handshake's time-outs.
  const std::uint64_t key = next_handshake.fetch_add(1);
  if (auto handle = stream.try_clone()) {
    if (auto h = handshaking.lock()) (**h)[key] = std::move(*handle);
  }
  if (!running.load()) stream.shutdown();  // stopped before it could see this one
  auto link = secure_handshake(std::move(stream), identity, name, false, options.link);
  if (auto h = handshaking.lock()) (*h)->erase(key);
  if (!link) {
    log()->warn("[INPUT] Handshake from {}: {}", peer_text, link.error());
    return;
  }
  auto sender = link->sender;
  HostSession session(
      self, link->peer_name, link->peer_fingerprint, link->code,
      [sender](const InputMessage& m) { return sender.send(m); }, [sender] { sender.close(); });
  if (session.open()) {
    while (running.load()) {
      auto msg = link->receive();
      if (!msg) {
        log()->info("[INPUT] Host {}: {}", link->peer_name, msg.error());
        break;
      }
      if (!session.handle(*msg)) break;
    }
  }
  session.close();
}

// ---- InputReceiver ----

InputReceiver::InputReceiver(DeviceIdentity identity, std::string device_name,
                             std::shared_ptr<InputSettingsStore> settings,
                             std::shared_ptr<ClipboardPeers> clipboard, AdvertSink advert,
                             ReceiverOptions options)
    : shared_(std::make_shared<ReceiverShared>(identity, std::move(device_name),
                                               std::move(settings), std::move(clipboard),
                                               std::move(advert), std::move(options))) {}

InputReceiver::~InputReceiver() {
  stop();
  // Host connections were closed by `stop` and the injector set-up ends by itself; their
  // threads hold the shared state, so they are joined before it can go.
  shared_->threads.join_all();
}

bool InputReceiver::running() const {
  return shared_->running.load();
}

void InputReceiver::start() {
  if (shared_->running.load()) return;
  const auto& o = shared_->options;
  auto address = net::SocketAddress::parse(net::join_host_port(o.bind_address, o.port));
  if (!address) {
    listen_error_ = "Can't listen on port " + std::to_string(o.port) + ": " + address.error();
    return;
  }
  auto listener = net::TcpListener::bind(*address, LISTEN_BACKLOG);
  if (!listener) {
    listen_error_ = "Can't listen on port " + std::to_string(o.port) + ": " + listener.error().text;
    return;
  }
  bound_port_ = listener->local_port();
  listen_error_.reset();
  shared_->running.store(true);
  shared_->ensure_injector(shared_);
  shared_->publish_advert();
  auto self = shared_;
  auto l = std::make_shared<net::TcpListener>(std::move(*listener));
  auto t = o.start_thread("input-listener", [self, l, port = bound_port_] {
    self->listener_loop(std::move(*l), port, self);
  });
  if (!t) {
    shared_->running.store(false);
    shared_->clear_advert();
    listen_error_ = "Can't start the input-listener thread: " + t.error();
    return;
  }
  listener_ = std::move(*t);
}

void InputReceiver::stop() {
  shared_->running.store(false);
  if (listener_.joinable()) listener_.join();
  if (auto h = shared_->handshaking.lock()) {
    for (auto& [key, stream] : **h) stream.shutdown();
  }
  shared_->clear_advert();
  if (auto c = shared_->connections.lock()) {
    for (auto& [id, host] : **c)
      if (host.close) host.close();
  }
  if (auto p = shared_->pending.lock()) (*p)->clear();
  listen_error_.reset();
  // Host threads end by themselves once their links fail; what their host holds must not
  // wait for that.
  shared_->release_control(std::nullopt);
}

void InputReceiver::write_status(core::json::Writer& w, bool enabled) const {
  std::uint64_t controller = 0;
  if (auto s = shared_->slot.lock()) controller = **s;
  w.begin_object();
  w.key("enabled").boolean(enabled);
  w.key("listening").boolean(shared_->running.load());
  w.key("listen_error").optional_string(listen_error_);
  std::optional<std::string> backend;
  std::optional<std::string> backend_error;
  if (auto n = shared_->backend_name.lock()) backend = **n;
  w.key("backend").optional_string(backend);
  if (auto e = shared_->backend_error.lock()) backend_error = **e;
  w.key("backend_error").optional_string(backend_error);
  w.key("backend_starting").boolean(shared_->backend_starting.load());
  w.key("hosts").begin_array();
  if (auto c = shared_->connections.lock()) {
    for (const auto& [id, h] : **c) {
      w.begin_object();
      w.key("name").string(h.name);
      w.key("fingerprint").string(h.fingerprint);
      w.key("controlling").boolean(id == controller);
      w.key("code").u64(h.code);
      w.end_object();
    }
  }
  w.end_array();
  w.key("pending").begin_array();
  if (auto p = shared_->pending.lock()) {
    for (const auto& [id, r] : **p) {
      if (r.decision != Decision::Pending) continue;
      w.begin_object();
      w.key("id").u64(id);
      w.key("name").string(r.name);
      w.key("fingerprint").string(r.fingerprint);
      w.key("code").u64(r.code);
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
}

tl::expected<void, std::string> InputReceiver::decide_pairing(std::uint64_t request_id,
                                                              bool approve) {
  auto p = shared_->pending.lock();
  if (!p) return tl::unexpected(std::string("poisoned"));
  auto it = (*p)->find(request_id);
  if (it == (*p)->end()) {
    return tl::unexpected(std::string("That pairing request is gone"));
  }
  it->second.decision = approve ? Decision::Accepted : Decision::Declined;
  return {};
}

tl::expected<void, std::string> InputReceiver::take_back_control() {
  std::uint64_t id = 0;
  {
    auto s = shared_->slot.lock();
    if (!s) return tl::unexpected(std::string("poisoned"));
    id = **s;
  }
  if (id == 0) return tl::unexpected(std::string("No device is controlling this one"));
  HostSession::Send send;
  {
    auto c = shared_->connections.lock();
    if (!c) return tl::unexpected(std::string("poisoned"));
    auto it = (*c)->find(id);
    if (it != (*c)->end()) send = it->second.send;
  }
  shared_->release_control(id);
  if (send) return send(InputMessage::ControlTakenBack{});
  return {};
}

void InputReceiver::disconnect_host(std::string_view fingerprint) {
  auto c = shared_->connections.lock();
  if (!c) return;
  for (auto& [id, h] : **c)
    if (same_fingerprint(h.fingerprint, fingerprint) && h.close) h.close();
}

std::function<bool()> InputReceiver::being_controlled_query() const {
  return [shared = shared_] { return shared->controller.load() != 0; };
}

void InputReceiver::reset_injector() {
  shared_->replace_injector(nullptr);
  shared_->ensure_injector(shared_);
}

std::unique_ptr<HostSession> InputReceiver::make_session(std::string name, std::string fingerprint,
                                                         std::uint32_t code, HostSession::Send send,
                                                         HostSession::Close close) {
  return std::make_unique<HostSession>(shared_, std::move(name), std::move(fingerprint), code,
                                       std::move(send), std::move(close));
}

void InputReceiver::wait_for_injector(std::chrono::milliseconds limit) {
  shared_->ensure_injector(shared_);
  auto until = std::chrono::steady_clock::now() + limit;
  while (shared_->backend_starting.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vendaro::input
