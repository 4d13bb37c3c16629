# Sourced by bench scripts: two network namespaces joined by a veth pair, a at 10.77.0.1 and b at
# 10.77.0.2, each end named eth0 with multicast on, as two machines on one LAN.
#
#   two_namespaces NS_A NS_B VETH_PREFIX      (the caller deletes the namespaces)
two_namespaces() {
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
