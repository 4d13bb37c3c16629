#!/bin/sh
# Mouth-to-ear latency of one audio stream between two machines.
#
# Two test hosts run in network namespaces joined by a veth pair and share one private
# PulseAudio server with two null sinks. Host a's sender captures the loopback of sink A, host
# b's receiver plays into sink B. One measuring client plays clicks into A and records the
# monitors of A and B on one clock; the script prints the median and 95th percentile of the
# delay between a click in A and the same click in B, and the receiver's jitter-buffer underruns
# (pulls that found a stream's queue empty) over the run.
#
#   bench/e2e_latency.sh [build dir] [seconds]      (root; default build dir: build, 20 s)
#
# E2E_KEEP=1 keeps the hosts' logs and the per-click figures. E2E_RT=1 runs the sound server, the
# hosts and the client with real-time scheduling (chrt -f), as audio daemons usually run, so a
# busy machine's other work does not delay them.
#
# Needs: iproute2, pulseaudio, pulseaudio-utils, libpulse-dev, curl, a C++ compiler.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
SECONDS_TO_RUN=${2:-20}
TESTHOST=$BUILD/tests/vendaro-testhost
[ -x "$TESTHOST" ] || { echo "no test host at $TESTHOST (build first)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }

RT=""
[ -n "${E2E_RT:-}" ] && RT="chrt -f 20"

. "$ROOT/bench/helpers/two_hosts.sh"
bench_workspace vde2e E2E_KEEP

# ---- the measuring client ----
c++ -std=c++20 -O2 -o "$WORK/probe" "$ROOT/bench/e2e_latency_probe.cpp" -lpulse -lpthread

# ---- sound server with sinks A and B ----
mkdir -m 700 "$WORK/pulse-runtime"
export XDG_RUNTIME_DIR="$WORK/pulse-runtime"
export HOME="$WORK"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
$RT pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit=false --log-target=stderr \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=a format=float32le rate=48000 sink_properties=device.description=SinkA" \
  --load="module-null-sink sink_name=b format=float32le rate=48000 sink_properties=device.description=SinkB" \
  2>"$WORK/pulse.log" &
PIDS="$PIDS $!"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null

# ---- two machines ----
make_netns_pair "$NS_A" "$NS_B" "vdl$$"

json_id() { sed -n 's/^{"id":"\([^"]*\)".*/\1/p'; }

start_host "$NS_A" host-a
start_host "$NS_B" host-b

RX=$(invoke "$NS_B" host-b add_receiver '{"deviceId": "output:SinkB"}' | json_id)
invoke "$NS_B" host-b start_receiver "{\"id\": \"$RX\"}" >/dev/null
TX=$(invoke "$NS_A" host-a add_sender '{}' | json_id)
invoke "$NS_A" host-a start_sender \
  "{\"id\": \"$TX\", \"targetIp\": \"10.77.0.2\", \"destinationId\": \"$RX\", \"deviceId\": \"wasapi_loopback:SinkA\"}" >/dev/null
for _ in $(seq 100); do
  invoke "$NS_A" host-a get_stream_info '{}' | grep -q '"status":"streaming"' && break
  sleep 0.1
done
invoke "$NS_A" host-a get_stream_info '{}' | grep -q '"status":"streaming"' ||
  { echo "the sender did not start streaming" >&2; cat "$WORK/host-a/log" >&2; exit 1; }

echo "== calibration: A's monitor against itself (the measurement's own error)"
$RT "$WORK/probe" 3 a a.monitor a.monitor | tail -1

echo "== mouth (A) to ear (B), ${SECONDS_TO_RUN} s of clicks"
sleep 1
$RT "$WORK/probe" "$SECONDS_TO_RUN" a a.monitor b.monitor >"$WORK/probe.out"
grep -v '^click  *[0-9]' "$WORK/probe.out"
INFO=$(invoke "$NS_B" host-b get_stream_info '{}')
echo "receiver's jitter target at the end: $(echo "$INFO" | sed -n 's/.*"latency_ms":\([0-9]*\),"any_sender.*/\1/p') ms"
# The mixer logs its totals every 5 s of mixed audio.
grep -h 'last 5 s:' "$WORK/host-b/log" | sed 's/.*last 5 s: //' | awk '
  { lost += $1; late += $4; stalled += $6 }
  END { printf "underruns (pulls that found a queue empty): %d; packets lost %d, late %d (over %d s of logs)\n", stalled, lost, late, NR * 5 }'
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
