#pragma once

// Counts every heap allocation of the process while a scope is open, so a benchmark can prove
// that its timed loop allocates nothing. Include in exactly one file of a benchmark program.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace vendaro::bench {

inline std::atomic<bool> g_counting{false};
// Counts only this thread's allocations: for code that runs on a thread of its own while other
// threads (a sound server's, say) allocate as they please.
inline thread_local bool t_counting = false;
inline std::atomic<std::uint64_t> g_allocations{0};
inline std::atomic<bool> g_allocation_seen{false};

inline void note_allocation() {
  if (t_counting || g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

// Counts the allocations of a timed loop and reports them per iteration; any allocation fails
// the benchmark with `what` and marks the run as failed.
class AllocationScope {
 public:
  AllocationScope(benchmark::State& state, const char* what) : state_(state), what_(what) {
    g_allocations = 0;
    g_counting = true;
  }
  ~AllocationScope() {
    g_counting = false;
    const auto n = g_allocations.load();
    state_.counters["allocs"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
    if (n != 0) {
      g_allocation_seen = true;
      state_.SkipWithError(what_);
    }
  }

 private:
  benchmark::State& state_;
  const char* what_;
};

// The benchmark program's main: runs what the command line selects and fails when any scope
// saw an allocation, saying `failure` on standard error.
inline int run_benchmarks(int argc, char** argv, const char* failure) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_allocation_seen) {
    std::fprintf(stderr, "%s\n", failure);
    return 1;
  }
  return 0;
}

}  // namespace vendaro::bench

extern "C" {
void* malloc(std::size_t n) {
  vendaro::bench::note_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  vendaro::bench::note_allocation();
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  vendaro::bench::note_allocation();
  return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n) {
  vendaro::bench::note_allocation();
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  vendaro::bench::note_allocation();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  vendaro::bench::note_allocation();
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
