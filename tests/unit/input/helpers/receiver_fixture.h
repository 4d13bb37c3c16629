#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "input/clipboard/peers.h"
#include "input/receive/receiver.h"
#include "support/temp_dir.h"
#include "unit/input/helpers/fake_injector.h"
#include "unit/input/helpers/link_peers.h"

namespace vendaro::input::test {

// Clipboard sharing that records what the links hand it.
class RecordingClipboard final : public ClipboardPeers {
 public:
  void add_peer(const std::string& name, ClipboardSink sink) override {
    std::lock_guard l(mutex);
    peers[name] = std::move(sink);
  }
  void remove_peer(const std::string& name) override {
    std::lock_guard l(mutex);
    peers.erase(name);
  }
  void receive_chunk(const std::string& peer, const InputMessage::ClipboardChunk&) override {
    std::lock_guard l(mutex);
    chunks.push_back(peer);
  }
  void check_now() override { ++checks; }
  void set_enabled(bool on) override { enabled = on; }
  std::optional<std::string> last_error() const override { return std::nullopt; }

  std::mutex mutex;
  std::map<std::string, ClipboardSink> peers;
  std::vector<std::string> chunks;
  std::atomic<int> checks{0};
  std::atomic<bool> enabled{false};
};

// What a session sent its host.
struct SentLog {
  std::mutex mutex;
  std::vector<InputMessage> sent;
  bool closed = false;
  std::vector<InputMessage> take() {
    std::lock_guard l(mutex);
    return std::exchange(sent, {});
  }
};

// A receiving side on loopback with a fake injector, a manual clock and settings in a temporary
// directory.
struct ReceiverRig {
  testing::TempDir dir;
  core::ManualClock clock;
  std::shared_ptr<InjectionLog> injected = std::make_shared<InjectionLog>();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  // The advert as last published.
  std::shared_ptr<core::Guarded<std::optional<InputAdvertRecord>>> advert =
      std::make_shared<core::Guarded<std::optional<InputAdvertRecord>>>();
  AdvertSink advert_sink() const {
    return [slot = advert](std::optional<InputAdvertRecord> a) {
      if (auto g = slot->lock()) **g = std::move(a);
    };
  }
  DeviceIdentity identity = make_identity();
  std::shared_ptr<InputSettingsStore> store;
  std::unique_ptr<InputReceiver> receiver;

  explicit ReceiverRig(InputSettings initial = {}, ReceiverOptions options = {}) {
    store = std::make_shared<InputSettingsStore>(dir.path(), std::move(initial));
    options.bind_address = "127.0.0.1";
    options.port = 0;
    options.clock = &clock;
    options.injector_factory = fake_injector_factory(injected);
    options.link = quick_options();
    options.link.link_timeout = std::chrono::milliseconds(2000);
    receiver = std::make_unique<InputReceiver>(identity, "Desk", store, clipboard, advert_sink(),
                                               std::move(options));
    receiver->wait_for_injector(std::chrono::seconds(5));
    injected->take();
  }

  struct Session {
    std::shared_ptr<SentLog> log = std::make_shared<SentLog>();
    std::unique_ptr<HostSession> session;
    HostSession* operator->() { return session.get(); }
  };
  Session session(const std::string& name, const std::string& fingerprint,
                  std::uint32_t code = 123456) {
    Session s;
    auto log = s.log;
    s.session = receiver->make_session(
        name, fingerprint, code,
        [log](const InputMessage& m) -> tl::expected<void, std::string> {
          std::lock_guard l(log->mutex);
          if (log->closed) return tl::unexpected(std::string("Send: closed"));
          log->sent.push_back(m);
          return {};
        },
        [log] {
          std::lock_guard l(log->mutex);
          log->closed = true;
        });
    return s;
  }

  std::string status(bool enabled = true) const {
    core::json::Writer w;
    receiver->write_status(w, enabled);
    return w.take();
  }
};

inline InputSettings trusting(std::vector<TrustedHost> hosts) {
  InputSettings s;
  s.receive_enabled = true;
  s.trusted_hosts = std::move(hosts);
  return s;
}

}  // namespace vendaro::input::test
