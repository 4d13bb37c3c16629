// Clipboard sharing between two shares joined by an in-memory link, each on a fake desktop:
// how long content takes to arrive and what it costs in resident memory on the way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "input/clipboard/image.h"
#include "input/clipboard/share.h"

namespace {

using namespace vendaro::input::clipboard;
using vendaro::input::InputMessage;

struct Desktop {
  std::mutex mutex;
  std::condition_variable changed;
  ClipboardRead content;
  std::uint32_t count = 0;
  std::size_t written = 0;
};

class Backend final : public ClipboardBackend {
 public:
  explicit Backend(Desktop& d) : d_(d) {}
  std::optional<std::uint32_t> change_count() override {
    std::lock_guard l(d_.mutex);
    return d_.count;
  }
  tl::expected<ClipboardRead, std::string> read(bool) override {
    std::lock_guard l(d_.mutex);
    return d_.content;
  }
  tl::expected<void, std::string> write(const ClipboardContent& c) override {
    std::lock_guard l(d_.mutex);
    d_.content = {ClipboardRead::Kind::image, c.bytes};
    ++d_.written;
    d_.changed.notify_all();
    return {};
  }

 private:
  Desktop& d_;
};

ClipboardFactory factory(Desktop& d) {
  return [&d](int) -> tl::expected<std::unique_ptr<ClipboardBackend>, std::string> {
    return std::make_unique<Backend>(d);
  };
}

std::size_t rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      std::size_t kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<std::uint8_t> random_png(std::size_t at_least) {
  auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(at_least) / 4.0)) + 8;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(side) * side * 4);
  std::mt19937 rng(7);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  auto png = *encode_png(side, side, px);
  png.resize(std::min(png.size(), CLIPBOARD_IMAGE_LIMIT));
  return png;
}

// One image copied on side a arrives on side b's desktop.
void BM_ImageAcrossTwoShares(benchmark::State& state) {
  const auto png = random_png(static_cast<std::size_t>(state.range(0)));
  Desktop da, db;
  ClipboardShare a(factory(da), std::chrono::milliseconds(1));
  ClipboardShare b(factory(db), std::chrono::milliseconds(1));
  a.set_enabled(true);
  b.set_enabled(true);
  a.add_peer("target:b", [&](const InputMessage& m) {
    const auto& c = std::get<InputMessage::ClipboardChunk>(m.kind());
    b.receive_chunk("host:1", c.id, c.kind, c.total, c.data);
    return true;
  });
  b.add_peer("host:1", [](const InputMessage&) { return true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::size_t base = 0, peak = 0, after = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto image = png;
    image.back() = static_cast<std::uint8_t>(++round);  // a new image each time
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    base = rss_kib("VmRSS:");
    reset_peak();
    std::size_t before;
    {
      std::lock_guard l(db.mutex);
      before = db.written;
    }
    state.ResumeTiming();
    {
      std::lock_guard l(da.mutex);
      da.content = {ClipboardRead::Kind::image, std::move(image)};
      ++da.count;
    }
    std::unique_lock l(db.mutex);
    db.changed.wait(l, [&] { return db.written > before; });
    state.PauseTiming();
    l.unlock();
    peak = std::max(peak, rss_kib("VmHWM:") - std::min(base, rss_kib("VmHWM:")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = rss_kib("VmRSS:");
    state.ResumeTiming();
  }
  state.counters["peak_rss_rise_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["rss_left_MiB"] = static_cast<double>(after > base ? after - base : 0) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(png.size()));
}
BENCHMARK(BM_ImageAcrossTwoShares)
    ->Arg(5 * 1024 * 1024)
    ->Arg(16 * 1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
