#!/bin/sh
# Key latency of one keyboard controlling another machine.
#
# Two test hosts run in network namespaces joined by a veth pair, each on its own Xvfb. Host a
# controls host b over the encrypted link. A measuring client presses keys on a's Xvfb keyboard
# device and watches the raw key events on b's display, on one clock (the monotonic clock is
# shared by all namespaces); it prints the median and 95th percentile from the press to the raw
# event on b, beside the floor (the press to the raw event on a's own display), each from a
# pass of its own, so that no listener on a is served before the hook worker while b is timed.
# Then: a burst of keys as fast as they can be typed with both hosts' RSS before and after,
# 1000 Hz pointer motion and whether b's pointer keeps up, and the single-machine capture figures of
# build/bench/capture_bench (press to verdict round trip, allocations per forwarded key).
#
#   bench/key_latency.sh [--during a|b CMD] [build dir] [presses]
#                        (root; default build dir: build, 2000 presses 5 ms apart in each pass)
#
# --during a|b CMD runs the shell command CMD in that host's namespace, with DISPLAY set to that
# host's display, for as long as the measurements run (a clipboard transfer, a load). It is
# stopped at the end.
# KEYLAT_KEEP=1 keeps the hosts' logs. KEYLAT_BURST (100000) and KEYLAT_MOTION (1000) set the
# burst's keys and the motion's moves; KEYLAT_CAPTURE=0 leaves out capture_bench. KEYLAT_DUMP=FILE
# writes each timed press (wall-clock ms, delay ms) to FILE, the floor's pass first; KEYLAT_LOG adds
# log directives on both hosts (vendaro_lib::input=debug times each clipboard transfer).
#
# Needs: iproute2, xvfb, curl, libx11-dev, libxi-dev, libxtst-dev, a C++ compiler.
set -eu

DURING_NS=""
DURING_CMD=""
if [ "${1:-}" = "--during" ]; then
  DURING_NS=$2
  DURING_CMD=$3
  shift 3
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
PRESSES=${2:-2000}
BURST=${KEYLAT_BURST:-100000}
MOTION=${KEYLAT_MOTION:-1000}
TESTHOST=$BUILD/tests/vendaro-testhost
[ -x "$TESTHOST" ] || { echo "no test host at $TESTHOST (build first)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }

DURING_PID=""
bench_extra_cleanup() {
  [ -z "$DURING_PID" ] || kill -- "-$DURING_PID" 2>/dev/null || kill "$DURING_PID" 2>/dev/null || true
}
. "$ROOT/bench/helpers/two_hosts.sh"
bench_workspace vdkey KEYLAT_KEEP

# ---- the measuring client, on the test suite's X helpers ----
c++ -std=c++20 -O2 -I "$ROOT/tests/integration" -o "$WORK/probe" "$ROOT/bench/key_latency_probe.cpp" \
  "$ROOT/tests/integration/helpers/x_input.cpp" "$ROOT/tests/integration/helpers/x_input_probe.cpp" \
  -lX11 -lXi -lXtst -lpthread

# ---- two machines, each with a display ----
make_netns_pair "$NS_A" "$NS_B" "vdk$$"

start_xvfb() { # name; sets XD to its display
  mkdir -p "$WORK/$1"
  mkfifo "$WORK/$1/displayfd"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$WORK/$1/displayfd" \
    >"$WORK/$1/xvfb.log" 2>&1 &
  PIDS="$PIDS $!"
  read -r n <"$WORK/$1/displayfd"
  XD=":$n"
}
field() { # key: the first number or string value of that key in the JSON on stdin
  sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p" | head -1
}
wait_for() { # ns name pattern
  for _ in $(seq 200); do
    invoke "$1" "$2" get_input_status '{}' | grep -q "$3" && return 0
    sleep 0.05
  done
  echo "$2 never showed $3" >&2
  invoke "$1" "$2" get_input_status '{}' >&2
  cat "$WORK/a/log" "$WORK/b/log" >&2
  exit 1
}
rss() { sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$1/status"; }

start_xvfb a
DISPLAY_A=$XD
start_xvfb b
DISPLAY_B=$XD
# The hook worker sums up its verdicts' round trips at debug level when it ends.
start_host "$NS_A" a DISPLAY="$DISPLAY_A" XDG_SESSION_TYPE=x11 NO_AT_BRIDGE=1 \
  VENDARO_LOG="info,vendaro_lib::input::capture::x11=debug${KEYLAT_LOG:+,$KEYLAT_LOG}"
PID_a=$HOST_PID
start_host "$NS_B" b DISPLAY="$DISPLAY_B" XDG_SESSION_TYPE=x11 NO_AT_BRIDGE=1 \
  VENDARO_LOG="info${KEYLAT_LOG:+,$KEYLAT_LOG}"
PID_b=$HOST_PID
FP_B=$(invoke "$NS_B" b get_input_status '{}' | field fingerprint)

# a's target is b; b approves a, and a confirms the code both show.
invoke "$NS_B" b set_input_settings '{"settings":{"receive_enabled":true}}' >/dev/null
invoke "$NS_A" a set_input_settings \
  "{\"settings\":{\"host_enabled\":true,\"targets\":[{\"id\":\"b\",\"name\":\"b\",\"ip\":\"10.77.0.2\",\"fingerprint\":\"$FP_B\",\"hotkey\":[]}]}}" >/dev/null
wait_for "$NS_A" a '"state":"awaiting_approval"'
CODE=$(invoke "$NS_A" a get_input_status '{}' | field pairing_code)
invoke "$NS_A" a input_confirm_target "{\"target\":\"b\",\"code\":$CODE,\"matches\":true}" >/dev/null
REQUEST=$(invoke "$NS_B" b get_input_status '{}' | sed -n 's/.*"pending":\[{"id":\([0-9]*\).*/\1/p')
invoke "$NS_B" b input_decide_pairing "{\"requestId\":$REQUEST,\"approve\":true}" >/dev/null
wait_for "$NS_A" a '"state":"connected"'
invoke "$NS_A" a input_set_active '{"target":"b"}' >/dev/null
wait_for "$NS_B" b '"controlling":true'
grep -h 'Capturing input with' "$WORK/a/log" | sed 's/.*\[INPUT\]/a:/'

if [ -n "$DURING_CMD" ]; then
  if [ "$DURING_NS" = a ]; then ns=$NS_A; dpy=$DISPLAY_A; else ns=$NS_B; dpy=$DISPLAY_B; fi
  # In a session of its own, so that its whole process group is stopped at the end.
  ip netns exec "$ns" env DISPLAY="$dpy" setsid sh -c "$DURING_CMD" >"$WORK/during.log" 2>&1 &
  DURING_PID=$!
  echo "== during: $DURING_CMD (on $DURING_NS)"
fi

echo "== $PRESSES key presses 5 ms apart on a's keyboard"
"$WORK/probe" latency "$DISPLAY_A" "$DISPLAY_B" "$PRESSES" 5000

echo "== RSS over two bursts of $BURST keys"
RSS_A0=$(rss "$PID_a")
RSS_B0=$(rss "$PID_b")
"$WORK/probe" burst "$DISPLAY_A" "$DISPLAY_B" "$BURST"
RSS_A1=$(rss "$PID_a")
RSS_B1=$(rss "$PID_b")
# A second burst tells growth apart from buffers that reached their high-water mark.
"$WORK/probe" burst "$DISPLAY_A" "$DISPLAY_B" "$BURST"
echo "a: $RSS_A0 -> $RSS_A1 -> $(rss "$PID_a"); b: $RSS_B0 -> $RSS_B1 -> $(rss "$PID_b")"

echo "== pointer motion at 1000 Hz"
"$WORK/probe" motion "$DISPLAY_A" "$DISPLAY_B" "$MOTION" 1000

grep -h 'No answer from Vendaro in time\|Capture stopped\|Lost the link' "$WORK/a/log" | head -5 || true
# An orderly quit ends the worker through its standard input.
read -r port token <"$WORK/a/info"
ip netns exec "$NS_A" curl -sf -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:$port/quit" >/dev/null || true
wait "$PID_a" 2>/dev/null || true
echo "hook worker, record to verdict:$(sed -n 's/.*\[INPUT\] \([0-9]* records answered in .*\)/ \1/p' "$WORK/a/log")"
if [ "${KEYLAT_CAPTURE:-1}" = 1 ] && [ -x "$BUILD/bench/capture_bench" ]; then
  echo "== capture on one machine (build/bench/capture_bench)"
  "$BUILD/bench/capture_bench" "$TESTHOST" 2>&1
fi
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
