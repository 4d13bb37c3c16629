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
  echo "fuzzing $name for ${seconds}s"
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=0 "$corpus" \
    $( [ -d "$seeds" ] && echo "$seeds" ) 2>&1 | tail -n 3
done
