#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test: unit and
# integration tests (CTest), the page's tests, each fuzzer for a bounded time, and the unit
# tests again under AddressSanitizer and UBSan.
#
# The fuzzers, which time nothing, run while the sanitizer build compiles; every other stage runs
# alone, since its tests wait on real time (the sanitizer unit run beside the plain one made
# timing tests of both fail). Each stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

started=$SECONDS
# Runs one stage and prints its wall time with the load at its end.
stage() {
  local name=$1 t0=$SECONDS
  shift
  "$@"
  echo "[stage] $name: $((SECONDS - t0)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# A stage in the background, its output kept in a log until it is waited for.
declare -A bg_pid=() bg_log=()
background() {
  local name=$1
  shift
  bg_log[$name]=$(mktemp "${TMPDIR:-/tmp}/vendaro-ci-XXXXXX.log")
  stage "$name" "$@" >"${bg_log[$name]}" 2>&1 &
  bg_pid[$name]=$!
}
# Waits for a background stage, shows its output, and fails the run if it failed.
await() {
  local name=$1 status=0
  wait "${bg_pid[$name]}" || status=$?
  cat "${bg_log[$name]}"
  rm -f "${bg_log[$name]}"
  unset "bg_pid[$name]" "bg_log[$name]"
  if [ "$status" -ne 0 ]; then
    echo "[stage] $name failed with status $status"
    exit "$status"
  fi
}
# A failed stage ends the background ones too, with all their children.
kill_tree() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
cleanup() {
  local name
  for name in "${!bg_pid[@]}"; do kill_tree "${bg_pid[$name]}"; done
  for name in "${!bg_log[@]}"; do rm -f "${bg_log[$name]}"; done
}
trap cleanup EXIT

stage deps bash scripts/deps.sh --test
stage build bash scripts/build.sh -DVENDARO_WERROR=ON

page_unit() {
  if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
    (cd ui && npm test --silent)
  fi
}
stage vitest page_unit
# The page in headless Chromium, under the shell's content security policy.
stage e2e bash -c 'cd ui && npm run e2e --silent'
stage e2e-real bash -c 'cd ui && npm run e2e:real --silent'
# The page once more on Debian 12's own Node 18, which a stock Debian builds it with, where the
# machine's node is another one: its unit tests, its build, and the browser tests on that build.
page_node18() {
  local dist=$PWD/build/node18-dist
  bash scripts/node18.sh bash -c 'cd ui && npm test --silent &&
    npm run build --silent -- --outDir "$0" --emptyOutDir --logLevel warn &&
    VENDARO_UI_DIST="$0" npm run e2e --silent' "$dist"
}
if [ "${VENDARO_NODE18:-1}" != 0 ] && bash scripts/node18.sh --needed; then
  stage node18 page_node18
else
  echo "[stage] node18: skipped (VENDARO_NODE18=0, or node is Debian's own)"
fi

# The fuzzers side by side, while the unit and integration tests build once more under
# AddressSanitizer and UBSan (in one run of the build, which keeps every CPU busy).
asan_build() {
  cmake -S . -B build-asan -G Ninja -DVENDARO_WERROR=ON -DVENDARO_SANITIZE=ON -DVENDARO_BENCH=OFF \
    >/dev/null
  ninja -C build-asan -j"${VENDARO_ASAN_JOBS:-$jobs}" vendaro_unit_tests vendaro_integration_tests
}
stage fuzz-build bash scripts/fuzz.sh --build-only
background fuzz bash scripts/fuzz.sh --run-only "${VENDARO_FUZZ_SECONDS:-20}"
stage asan-build asan_build
await fuzz

# The audio benchmark fails when a per-packet path allocates.
stage audio-bench bash -c './build/bench/audio_bench --benchmark_min_time=0.01 >/dev/null'

asan_unit() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ./build-asan/tests/vendaro_unit_tests
}
stage unit bash -c "cd build && ctest --output-on-failure --timeout 600 -j$jobs -LE integration"
stage asan-unit asan_unit

stage integration bash -c 'cd build && ctest --output-on-failure --timeout 600 -L integration'

# The input integration tests once more under AddressSanitizer and UBSan: the hook worker,
# capture, injection, clipboard and two input hosts, whose test hosts and workers are then
# sanitizer builds too. Leaks are the unit run's to find.
asan_input_tests='CaptureTest.*:CaptureStart.*:XTestInjection.*:XTestInjectorOpen.*:XTestLeftOverKeys.*'
asan_input_tests+=':InputLinkProcesses.*:ReceiveNetns.*:InputStartup.*:TwoHosts.*'
asan_input_tests+=':X11ClipboardTest.*:X11ClipboardOpen.*:ClipboardHostTest.*:ClipboardTwoHosts.*'
asan_input() {
  ninja -C build-asan -j"${VENDARO_ASAN_JOBS:-$jobs}" vendaro_integration_tests
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ./build-asan/tests/vendaro_integration_tests --gtest_filter="$asan_input_tests"
}
stage asan-input asan_input
echo "[stage] all: $((SECONDS - started)) s"
