#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++-14 and runs each for the given number of seconds.
# The targets run side by side, VENDARO_FUZZ_JOBS at a time (default: one per CPU); each still
# gets its full time. With --build-only it only builds, with --run-only it only runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=1
run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --run-only) build=0; shift ;;
esac
seconds="${1:-20}"
jobs="${VENDARO_FUZZ_JOBS:-$(nproc)}"
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || exit 0
if ((build)); then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVENDARO_FUZZ=ON -DVENDARO_TESTS=OFF -DVENDARO_BENCH=OFF -DVENDARO_GTK=OFF >/dev/null
  ninja -C build-fuzz
fi
((run)) || exit 0

# One target: its corpus, its seeds, and its own flags from a "// libfuzzer: ..." line (a longer
# -max_len, say). Its output goes to its log; the exit status is the fuzzer's.
fuzz_one() {
  local src=$1 name corpus seeds flags
  name=$(basename "$src" .cpp)
  corpus="build-fuzz/corpus/$name"
  seeds="fuzz/seeds/$name"
  mkdir -p "$corpus"
  flags=$(sed -n 's|^// libfuzzer: ||p' "$src")
  # shellcheck disable=SC2086
  exec "build-fuzz/fuzz/$name" -max_total_time="$seconds" $flags "$corpus" \
    $( [ -d "$seeds" ] && echo "$seeds" ) >"build-fuzz/$name.log" 2>&1
}

declare -A pid_of=()
trap 'for p in "${pid_of[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
sources=(fuzz/*_fuzz.cpp)
echo "fuzzing ${#sources[@]} targets for ${seconds}s each, $jobs at a time"
for src in "${sources[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_one "$src" &
  pid_of[$src]=$!
done

failed=0
for src in "${sources[@]}"; do
  name=$(basename "$src" .cpp)
  log="build-fuzz/$name.log"
  status=0
  wait "${pid_of[$src]}" || status=$?
  unset "pid_of[$src]"
  flags=$(sed -n 's|^// libfuzzer: ||p' "$src")
  echo "fuzzed $name for ${seconds}s $flags"
  if [ "$status" -ne 0 ]; then
    echo "$name failed with status $status:"
    tail -n 40 "$log"
    failed=1
    continue
  fi
  # The last progress line carries the corpus size and the executions per second.
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
done
exit "$failed"
