// What a peer that has completed the handshake can make the receiving side do with its
// messages: three hosts (two trusted, one stranger) send frames in any order, decisions and the
// pairing clock are driven from the input too. Whatever happens, a stranger injects nothing and
// nothing stays held once the hosts are gone.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>

#include "core/clock.h"
#include "input/receive/receiver.h"

using namespace vendaro;
using namespace vendaro::input;

namespace {

struct Held {
  std::set<std::uint32_t> down;  // keys, and buttons + 0x10000
  int calls = 0;
};

class CountingInjector final : public InputInjector {
 public:
  explicit CountingInjector(Held* held) : held_(held) {}
  const char* name() const override { return "Counting"; }
  InjectResult move_pointer(float, float) override { return call(); }
  InjectResult button(std::uint16_t code, bool pressed) override {
    return press(0x10000u + code, pressed);
  }
  InjectResult scroll(float, float) override { return call(); }
  InjectResult key(std::uint16_t code, bool pressed) override { return press(code, pressed); }
  InjectResult type_text(std::string_view) override { return call(); }

 private:
  InjectResult call() {
    ++held_->calls;
    return {};
  }
  InjectResult press(std::uint32_t code, bool pressed) {
    if (pressed) {
      held_->down.insert(code);
    } else {
      held_->down.erase(code);
    }
    return call();
  }
  Held* held_;
};

struct Rig {
  Held held;
  core::ManualClock clock;
  std::shared_ptr<InputSettingsStore> store;
  std::unique_ptr<InputReceiver> receiver;

  Rig() {
    char tmpl[] = "/tmp/vendaro-fuzz-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    InputSettings s;
    s.trusted_hosts = {{"AAAAAAAAAAAAAAAA", "A"}, {"bbbbbbbbbbbbbbbb", "B"}};
    store = std::make_shared<InputSettingsStore>(dir, s);
    ReceiverOptions o;
    o.clock = &clock;
    Held* h = &held;
    o.injector_factory = [h](std::optional<std::string>,
                             PersistRestoreToken) -> tl::expected<InjectorPtr, std::string> {
      return std::make_unique<CountingInjector>(h);
    };
    DeviceIdentity id{};
    receiver =
        std::make_unique<InputReceiver>(id, "Fuzz", store, make_idle_clipboard(), AdvertSink{}, o);
    receiver->wait_for_injector(std::chrono::seconds(10));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;
  auto ok = [](const InputMessage&) -> tl::expected<void, std::string> { return {}; };
  const char* fingerprints[3] = {"aaaaaaaaaaaaaaaa", "BBBBBBBBBBBBBBBB", "CCCCCCCCCCCCCCCC"};
  std::unique_ptr<HostSession> hosts[3];
  bool open[3];
  for (int i = 0; i < 3; ++i) {
    hosts[i] = rig->receiver->make_session("H", fingerprints[i], 1, ok);
    open[i] = hosts[i]->open();
  }
  std::uint64_t stranger = hosts[2]->id();
  bool stranger_trusted = false;

  // Frames: one control byte (host in the low two bits; 3: a command), a length byte, then the
  // message bytes.
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    std::uint8_t control = in[0];
    std::size_t len = std::min<std::size_t>(in[1], in.size() - 2);
    auto body = in.subspan(2, len);
    in = in.subspan(2 + len);
    int host = control & 3;
    if (host == 3) {
      switch (control >> 2 & 3) {
        case 0:
          (void)rig->receiver->decide_pairing(stranger, control & 16);
          break;
        case 1:
          rig->clock.advance(std::chrono::seconds(61));
          break;
        case 2:
          (void)rig->receiver->take_back_control();
          break;
        case 3:
          rig->receiver->reset_injector();
          rig->receiver->wait_for_injector(std::chrono::seconds(10));
          break;
      }
      continue;
    }
    if (!open[host]) continue;
    auto msg = InputMessage::decode(body);
    if (!msg) {
      hosts[host]->close();  // a malformed frame ends that link
      open[host] = false;
      continue;
    }
    int before = rig->held.calls;
    open[host] = hosts[host]->handle(*msg);
    if (host == 2 && !stranger_trusted) {
      // Until approved, a stranger's messages inject nothing.
      if (rig->held.calls != before && !hosts[2]->trusted()) std::abort();
      stranger_trusted = hosts[2]->trusted();
    }
    if (!open[host]) hosts[host]->close();
  }
  for (auto& h : hosts) h->close();
  if (!rig->held.down.empty()) std::abort();
  (void)rig->store->update([](InputSettings& s) {
    s.trusted_hosts = {{"AAAAAAAAAAAAAAAA", "A"}, {"bbbbbbbbbbbbbbbb", "B"}};
  });
  return 0;
}
