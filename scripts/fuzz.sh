#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++-14 and runs each for the given number of seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
ls fuzz/*_fuzz.cpp >/dev/null 2>&1 || exit 0
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVENDARO_FUZZ=ON -DVENDARO_TESTS=OFF -DVENDARO_BENCH=OFF -DVENDARO_GTK=OFF >/dev/null
ninja -C build-fuzz
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$name"
  # A target may ask for its own flags in a "// libfuzzer: ..." line (a longer -max_len, say).
  flags=$(sed -n 's|^// libfuzzer: ||p' "$src")
  echo "fuzzing $name for ${seconds}s $flags"
  log="build-fuzz/$name.log"
  status=0
  # shellcheck disable=SC2086
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" $flags "$corpus" \
    $( [ -d "$seeds" ] && echo "$seeds" ) >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    exit "$status"
  fi
  # The last progress line carries the corpus size and the executions per second.
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
done
