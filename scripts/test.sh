#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test: unit and
# integration tests (CTest), the page's tests, each fuzzer for a bounded time, and the unit
# tests again under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
bash scripts/build.sh -DVENDARO_WERROR=ON

if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  (cd ui && npm test --silent)
fi

# The page in headless Chromium, under the shell's content security policy.
(cd ui && npm run e2e --silent)
(cd ui && npm run e2e:real --silent)

bash scripts/fuzz.sh "${VENDARO_FUZZ_SECONDS:-20}"

# The audio benchmark fails when a per-packet path allocates.
./build/bench/audio_bench --benchmark_min_time=0.01 >/dev/null

(cd build && ctest --output-on-failure --timeout 600 -j"$(nproc)" -LE integration)
(cd build && ctest --output-on-failure --timeout 600 -L integration)

# The unit tests once more under AddressSanitizer and UBSan, in a build of their own.
cmake -S . -B build-asan -G Ninja -DVENDARO_WERROR=ON -DVENDARO_SANITIZE=ON -DVENDARO_BENCH=OFF \
  >/dev/null
ninja -C build-asan -j"${VENDARO_ASAN_JOBS:-4}" vendaro_unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./build-asan/tests/vendaro_unit_tests
