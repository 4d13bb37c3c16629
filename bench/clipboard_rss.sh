#!/bin/sh
# Resident memory of both machines while a 16 MiB image crosses the clipboard.
#
# Two test hosts run in network namespaces joined by a veth pair, each on its own Xvfb: a
# controls b, b trusts a, both share the clipboard. An image is copied on one display with xclip
# and read back on the other; the script prints each host's resident set before, its peak while
# the image crosses (the kernel's high-water mark, reset just before), and after a short text
# has replaced the image on both sides. Both directions are measured.
#
#   bench/clipboard_rss.sh [build dir] [image MiB]   (root; default build dir: build, 16 MiB)
#
# CLIP_KEEP=1 keeps the hosts' logs.
#
# Needs: iproute2, xvfb, xclip, python3, curl.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
MIB=${2:-16}
TESTHOST=$BUILD/tests/vendaro-testhost
[ -x "$TESTHOST" ] || { echo "no test host at $TESTHOST (build first)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }

. "$ROOT/bench/helpers/two_hosts.sh"
bench_workspace vdcr CLIP_KEEP

# ---- an incompressible PNG of about the size asked (at most the sharing limit) ----
python3 "$ROOT/bench/helpers/random_png.py" "$WORK/big.png" "$MIB"
echo "image: $(stat -c %s "$WORK/big.png") bytes"

# ---- two displays ----
start_xvfb() { # number
  Xvfb ":$1" -screen 0 1280x800x24 -nolisten tcp >"$WORK/xvfb$1.log" 2>&1 &
  PIDS="$PIDS $!"
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$1" ] && break; sleep 0.05; done
}
DA=$((200 + $$ % 300))
DB=$((DA + 1))
start_xvfb $DA
start_xvfb $DB

# ---- two machines ----
make_netns_pair "$NS_A" "$NS_B" "vdr$$"
start_desktop_host() { # ns name display
  start_host "$1" "$2" DISPLAY=":$3" XDG_SESSION_TYPE=x11 NO_AT_BRIDGE=1
}
quit_host() { # ns name pid
  read -r port token <"$WORK/$2/info"
  ip netns exec "$1" curl -sf -H "Authorization: Bearer $token" -X POST \
    "http://127.0.0.1:$port/quit" >/dev/null || true
  wait "$3" 2>/dev/null || true
}
fingerprint() { sed -n 's/.*\[INPUT\] Device fingerprint \([0-9A-F]*\).*/\1/p' "$WORK/$1/log" | tail -1; }

# First runs make the identities; their fingerprints go into the other side's settings.
start_desktop_host "$NS_A" a $DA
A_PID=$HOST_PID
start_desktop_host "$NS_B" b $DB
B_PID=$HOST_PID
for _ in $(seq 100); do [ -n "$(fingerprint a)" ] && [ -n "$(fingerprint b)" ] && break; sleep 0.05; done
FP_A=$(fingerprint a)
FP_B=$(fingerprint b)
quit_host "$NS_A" a $A_PID
quit_host "$NS_B" b $B_PID
printf '{"host_enabled":true,"targets":[{"id":"b","name":"b","ip":"10.77.0.2","fingerprint":"%s","hotkey":[],"confirmed":true}],"share_clipboard":true}' \
  "$FP_B" >"$WORK/a/config/dev.lanlink.vendaro/input.json"
printf '{"receive_enabled":true,"trusted_hosts":[{"fingerprint":"%s","name":"a"}],"share_clipboard":true}' \
  "$FP_A" >"$WORK/b/config/dev.lanlink.vendaro/input.json"
start_desktop_host "$NS_A" a $DA
A_PID=$HOST_PID
start_desktop_host "$NS_B" b $DB
B_PID=$HOST_PID
for _ in $(seq 300); do grep -q '\[INPUT\] Linked to' "$WORK/a/log" && break; sleep 0.1; done
grep -q '\[INPUT\] Linked to' "$WORK/a/log" ||
  { echo "a did not link to b" >&2; tail -20 "$WORK/a/log" >&2; exit 1; }
sleep 1

kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# The xclip that owned the clipboard before ends by itself when the new one takes it.
copy() { # display file target
  DISPLAY=":$1" xclip -quiet -selection clipboard -t "$3" -i "$2" >/dev/null 2>&1 &
  PIDS="$PIDS $!"
}
arrived() { # display file target
  for _ in $(seq 300); do
    DISPLAY=":$1" timeout 10 xclip -o -selection clipboard -t "$3" 2>/dev/null | cmp -s - "$2" && return 0
    sleep 0.1
  done
  return 1
}

measure() { # from-display to-display label number
  base_a=$(kib $A_PID VmRSS)
  base_b=$(kib $B_PID VmRSS)
  echo 5 >"/proc/$A_PID/clear_refs"
  echo 5 >"/proc/$B_PID/clear_refs"
  start=$(date +%s.%N)
  copy "$1" "$WORK/big.png" image/png
  arrived "$2" "$WORK/big.png" image/png || { echo "the image did not arrive ($3)" >&2; exit 1; }
  took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }')
  peak_a=$(kib $A_PID VmHWM)
  peak_b=$(kib $B_PID VmHWM)
  printf 'small text %s\n' "$3" >"$WORK/small.txt"
  copy "$1" "$WORK/small.txt" UTF8_STRING
  arrived "$2" "$WORK/small.txt" UTF8_STRING || { echo "the text did not arrive ($3)" >&2; exit 1; }
  sleep 6
  after_a=$(kib $A_PID VmRSS)
  after_b=$(kib $B_PID VmRSS)
  [ -n "${CLIP_KEEP:-}" ] && { cp "/proc/$A_PID/smaps" "$WORK/smaps-a-$4"; cp "/proc/$B_PID/smaps" "$WORK/smaps-b-$4"; }
  echo "== $3 (arrived and read back in ${took} s)"
  printf '  a: base %s MiB, peak %s MiB (+%s), after %s MiB (%+.1f)\n' "$(mib "$base_a")" \
    "$(mib "$peak_a")" "$(mib $((peak_a - base_a)))" "$(mib "$after_a")" \
    "$(awk -v a="$after_a" -v b="$base_a" 'BEGIN { print (a - b) / 1024 }')"
  printf '  b: base %s MiB, peak %s MiB (+%s), after %s MiB (%+.1f)\n' "$(mib "$base_b")" \
    "$(mib "$peak_b")" "$(mib $((peak_b - base_b)))" "$(mib "$after_b")" \
    "$(awk -v a="$after_b" -v b="$base_b" 'BEGIN { print (a - b) / 1024 }')"
}

measure $DA $DB "a to b" 1
measure $DB $DA "b to a" 2
measure $DA $DB "a to b again" 3
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
