# Sourced by the bench scripts that run two test hosts. Expects WORK (a private directory),
# TESTHOST (the test host program) and PIDS (the list cleaned up at exit); RT may hold a prefix
# such as "chrt -f 20".

# A private WORK directory, the namespace names NS_A and NS_B ("<tag>-a-<pid>", "<tag>-b-<pid>"),
# an empty PIDS and an exit trap that stops every pid in PIDS, deletes the namespaces and WORK
# (kept, and said so, when the variable named <keep_var> is set). A script with more to stop
# defines `bench_extra_cleanup`, which runs first.
bench_workspace() { # tag keep_var
  WORK=$(mktemp -d "/tmp/vendaro-$1.XXXXXX")
  chmod 700 "$WORK"
  NS_A=$1-a-$$
  NS_B=$1-b-$$
  PIDS=""
  BENCH_KEEP_VAR=$2
  trap bench_cleanup EXIT INT TERM
}

bench_cleanup() {
  if command -v bench_extra_cleanup >/dev/null 2>&1; then bench_extra_cleanup; fi
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  for p in $PIDS; do wait "$p" 2>/dev/null || true; done
  ip netns del "$NS_A" 2>/dev/null || true
  ip netns del "$NS_B" 2>/dev/null || true
  eval "keep=\${$BENCH_KEEP_VAR:-}"
  if [ -n "$keep" ]; then echo "logs kept in $WORK" >&2; else rm -rf "$WORK"; fi
}

# Two network namespaces joined by a veth pair named <prefix>a/<prefix>b, each with lo up and an
# ordinary-looking adapter eth0 with multicast: 10.77.0.1/24 in the first, 10.77.0.2/24 in the
# second.
make_netns_pair() { # ns_a ns_b veth_prefix
  ip netns add "$1"
  ip netns add "$2"
  ip link add "${3}a" type veth peer name "${3}b"
  ip link set "${3}a" netns "$1"
  ip link set "${3}b" netns "$2"
  ip -n "$1" link set "${3}a" name eth0
  ip -n "$2" link set "${3}b" name eth0
  for ns in "$1" "$2"; do
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 multicast on up
  done
  ip -n "$1" addr add 10.77.0.1/24 dev eth0
  ip -n "$2" addr add 10.77.0.2/24 dev eth0
  ip -n "$1" route add 224.0.0.0/4 dev eth0
  ip -n "$2" route add 224.0.0.0/4 dev eth0
}

# Starts a test host named <name> in namespace <ns>, its files under $WORK/<name>; further
# arguments are VAR=value settings for it. Leaves its pid in HOST_PID. A restart appends to the
# same log.
start_host() { # ns name [VAR=value...]
  ns=$1
  name=$2
  shift 2
  mkdir -p "$WORK/$name"
  rm -f "$WORK/$name/info"
  ip netns exec "$ns" ${RT:-} env COMPUTERNAME="$name" XDG_CONFIG_HOME="$WORK/$name/config" \
    VENDARO_TESTHOST_INFO="$WORK/$name/info" VENDARO_LOG=info VENDARO_LOG_STYLE=never "$@" \
    "$TESTHOST" >>"$WORK/$name/log" 2>&1 &
  HOST_PID=$!
  PIDS="$PIDS $HOST_PID"
  for _ in $(seq 200); do [ -s "$WORK/$name/info" ] && break; sleep 0.05; done
  [ -s "$WORK/$name/info" ] || { echo "test host $name did not start" >&2; cat "$WORK/$name/log" >&2; exit 1; }
}

invoke() { # ns name command json
  read -r port token <"$WORK/$2/info"
  ip netns exec "$1" curl -sf -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data "$4" "http://127.0.0.1:$port/invoke/$3"
}
