#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "input/clipboard/peers.h"
#include "input/inject/injector.h"
#include "input/settings/store.h"
#include "input/wire/identity.h"
#include "input/wire/protocol.h"
#include "input/wire/secure.h"

// The receiving side: lets trusted hosts control this device. It listens for links, runs the
// responder handshake, decides trust, runs pairing for strangers, hands the controlling host's
// input to the injector and clipboard chunks of trusted hosts to clipboard sharing, and
// publishes this device's input advert.
namespace vendaro::input {

inline constexpr std::size_t MAX_INPUT_CONNECTIONS = 16;
inline constexpr std::size_t MAX_PENDING_PAIRINGS = 3;
inline constexpr std::chrono::milliseconds PAIRING_TIMEOUT{120000};

// This device's keyboard-and-mouse advert as discovery announces it: the fingerprint and what
// the receiving side still needs ("consent" while injection is being set up, "input" when it
// could not be).
struct InputAdvertRecord {
  std::string fingerprint;
  std::vector<std::string> needs;
  bool operator==(const InputAdvertRecord&) const = default;
};
// Replaces the published advert; none: this device takes no control now. Any thread.
using AdvertSink = std::function<void(std::optional<InputAdvertRecord>)>;

// Starts a thread with a name; the error is the system's text. Tests replace it to see what a
// thread that cannot start does.
using ThreadStarter =
    std::function<tl::expected<std::thread, std::string>(const char* name, std::function<void()>)>;
tl::expected<std::thread, std::string> start_named_thread(const char* name,
                                                          std::function<void()> body);

struct ReceiverOptions {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = INPUT_TCP_PORT;  // 0: any free port (tests)
  std::size_t max_connections = MAX_INPUT_CONNECTIONS;
  std::size_t max_pending = MAX_PENDING_PAIRINGS;
  std::chrono::milliseconds pairing_timeout = PAIRING_TIMEOUT;
  LinkOptions link;
  InjectorFactory injector_factory = create_injector;
  const core::Clock* clock = &core::system_clock();  // the pairing wait
  ThreadStarter start_thread = start_named_thread;
};

struct ReceiverShared;

// One host whose handshake passed, apart from its socket: what each of its messages does.
// serve_host drives it from the link; tests and the fuzzer drive it directly.
class HostSession {
 public:
  using Send = std::function<tl::expected<void, std::string>(const InputMessage&)>;
  using Close = std::function<void()>;

  HostSession(std::shared_ptr<ReceiverShared> shared, std::string name, std::string fingerprint,
              std::uint32_t code, Send send, Close close);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  std::uint64_t id() const { return id_; }
  bool trusted() const { return trusted_; }
  // Decides trust and sends the opening message; false: turned away, close now.
  bool open();
  // One received message; false: leave the loop (declined, timed out, a send failed).
  bool handle(const InputMessage& msg);
  // The closing steps: clipboard peer gone, link closed, tables cleaned, control released.
  // Runs once; the destructor runs it if nobody did.
  void close();

 private:
  bool check_pairing_decision();
  void add_clipboard_peer();
  void take_control();
  void inject(const InputMessage& msg);
  void type_text(std::string_view text);

  std::shared_ptr<ReceiverShared> shared_;
  std::uint64_t id_;
  std::string name_;
  std::string fingerprint_;
  std::uint32_t code_;
  Send send_;
  Close close_;
  std::string peer_name_;
  bool trusted_ = false;
  bool closed_ = false;
  core::Clock::TimePoint started_;
};

class InputReceiver {
 public:
  InputReceiver(DeviceIdentity identity, std::string device_name,
                std::shared_ptr<InputSettingsStore> settings,
                std::shared_ptr<ClipboardPeers> clipboard, AdvertSink advert,
                ReceiverOptions options = {});
  ~InputReceiver();
  InputReceiver(const InputReceiver&) = delete;
  InputReceiver& operator=(const InputReceiver&) = delete;

  // Binds and starts listening; a failure is kept in listen_error. Nothing while running.
  void start();
  // Listener joined, advert cleared, every host link closed, pending requests dropped, and
  // whatever a host held released before this returns. Harmless when stopped.
  void stop();
  bool running() const;
  // The port listened on while running (the bound one when asked for port 0).
  std::uint16_t port() const { return bound_port_; }

  // InputReceiverStatus with `enabled` as given.
  void write_status(core::json::Writer& w, bool enabled) const;

  // Errors: "That pairing request is gone", "poisoned".
  tl::expected<void, std::string> decide_pairing(std::uint64_t request_id, bool approve);
  // Releases what the controlling host holds and tells it. Errors: "No device is controlling
  // this one", "poisoned", or the link's send error (control is released all the same).
  tl::expected<void, std::string> take_back_control();
  // Closes the link of every connected host with this fingerprint (ASCII case ignored).
  void disconnect_host(std::string_view fingerprint);
  // Releases what is held, drops the back end and sets up a new one.
  void reset_injector();
  // Answers, from any thread and for as long as it is held, whether a host controls this
  // machine now.
  std::function<bool()> being_controlled_query() const;

  // A session as a host connection would get it (tests, fuzzing).
  std::unique_ptr<HostSession> make_session(std::string name, std::string fingerprint,
                                            std::uint32_t code, HostSession::Send send,
                                            HostSession::Close close = {});
  // Sets up the injector if there is none; answers once no set-up is under way (tests).
  void wait_for_injector(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<ReceiverShared> shared_;
  std::optional<std::string> listen_error_;
  std::thread listener_;
  std::uint16_t bound_port_ = 0;
};

}  // namespace vendaro::input
