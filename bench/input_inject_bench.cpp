// Injection cost on a private X server: one key message decoded, tracked, injected through
// XTest and flushed; and messages a second from a controller's link into XTest, end to end on
// loopback. Allocations are counted per message (the held-key set takes a node per press).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "helpers/counting_malloc.h"
#include "input/inject/injector.h"
#include "input/inject/xtest_injector.h"
#include "input/receive/receiver.h"
#include "input/wire/noise.h"

namespace {

using namespace vendaro;
using namespace vendaro::input;
using M = InputMessage;

// An Xvfb of our own for the life of the program, found through -displayfd.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) name_ = ":" + std::string(buf, static_cast<std::size_t>(n - (buf[n - 1] == '\n')));
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

PrivateDisplay& display() {
  static PrivateDisplay d;
  return d;
}

void count_allocations(benchmark::State& state, std::uint64_t allocations, std::uint64_t messages) {
  state.counters["allocs/msg"] =
      static_cast<double>(allocations) / static_cast<double>(messages ? messages : 1);
}

void BM_KeyMessageDecodeInjectFlush(benchmark::State& state) {
  if (display().name().empty()) return state.SkipWithError("no Xvfb");
  auto made = open_xtest_injector(display().name().c_str());
  for (int i = 0; i < 200 && !made; ++i) {  // the server may still be coming up
    ::usleep(50000);
    made = open_xtest_injector(display().name().c_str());
  }
  if (!made) return state.SkipWithError(made.error().c_str());
  TrackedInjector injector;
  injector.replace(std::move(*made));
  const auto press = M(M::Key{30, true}).encode();
  const auto release = M(M::Key{30, false}).encode();
  bool down = false;
  std::uint64_t messages = 0;
  bench::g_allocations = 0;
  bench::t_counting = true;
  for (auto _ : state) {
    down = !down;
    auto msg = M::decode(down ? press : release);
    auto* key = msg->get_if<M::Key>();
    auto r = injector.key(key->code, key->pressed);
    benchmark::DoNotOptimize(r);
    ++messages;
  }
  bench::t_counting = false;
  count_allocations(state, bench::g_allocations.load(), messages);
  injector.reset();
}
BENCHMARK(BM_KeyMessageDecodeInjectFlush);

DeviceIdentity make_identity() {
  auto kp = *noise::generate_keypair();
  return DeviceIdentity{kp.private_key, kp.public_key};
}

void BM_LinkIntoXTest(benchmark::State& state) {
  if (display().name().empty()) return state.SkipWithError("no Xvfb");
  char tmpl[] = "/tmp/vendaro-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  auto controller = make_identity();
  InputSettings s;
  s.trusted_hosts = {{controller.fingerprint(), "Bench"}};
  auto store = std::make_shared<InputSettingsStore>(dir, s);
  ReceiverOptions o;
  o.bind_address = "127.0.0.1";
  o.port = 0;
  std::string name = display().name();
  o.injector_factory = [name](std::optional<std::string>, PersistRestoreToken) {
    return open_xtest_injector(name.c_str());
  };
  InputReceiver receiver(make_identity(), "Desk", store, make_idle_clipboard(), AdvertSink{}, o);
  receiver.start();
  receiver.wait_for_injector(std::chrono::seconds(5));
  LinkOptions link_options;
  link_options.port = receiver.port();
  auto link = connect_secure_link("127.0.0.1", controller, "Bench", link_options);
  if (!link || !link->receive()) return state.SkipWithError("no link");
  (void)link->send(M::TakeControl{});

  const std::int64_t batch = state.range(0);
  std::uint64_t messages = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i) {
      (void)link->send(M::Key{30, i % 2 == 0});
    }
    // The host handles its messages in order: the Pong says all of them are in.
    (void)link->send(M::Ping{});
    auto pong = link->receive();
    benchmark::DoNotOptimize(pong);
    messages += static_cast<std::uint64_t>(batch) + 1;
  }
  bench::g_counting = false;
  count_allocations(state, bench::g_allocations.load(), messages);
  state.counters["msgs/s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  link->close();
  receiver.stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LinkIntoXTest)->Arg(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VENDARO_LOG", "warn", 0);
  core::init_logging();
  return bench::run_benchmarks(argc, argv, "input injection bench failed");
}
