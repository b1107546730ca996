#!/usr/bin/env bash
# A small lab of three network namespaces for end-to-end runs of the real client:
#   TAG-c  the client:        10.99.0.2/24, default route via 10.99.0.1
#   TAG-h  the home server:   10.99.0.1/24 towards the client, 192.168.77.1/24 towards the LAN,
#                             forwarding on (its TUN device is made by the testbed peer)
#   TAG-l  a home-LAN host:   192.168.77.10/24, the tunnel subnet 10.254.254.0/24 via the server
# Usage: lab.sh up TAG | lab.sh down TAG. Nothing outside these namespaces is changed.
set -euo pipefail
action=${1:?usage: lab.sh up|down TAG}
tag=${2:?usage: lab.sh up|down TAG}
c=$tag-c h=$tag-h l=$tag-l

down() {
  for ns in "$c" "$h" "$l"; do ip netns del "$ns" 2>/dev/null || true; done
}

up() {
  down
  ip netns add "$c"
  ip netns add "$h"
  ip netns add "$l"
  for ns in "$c" "$h" "$l"; do ip -n "$ns" link set lo up; done

  ip link add "${tag:0:8}ch" netns "$c" type veth peer name "${tag:0:8}hc" netns "$h"
  ip link add "${tag:0:8}hl" netns "$h" type veth peer name "${tag:0:8}lh" netns "$l"

  ip -n "$c" addr add 10.99.0.2/24 dev "${tag:0:8}ch"
  ip -n "$c" link set "${tag:0:8}ch" up
  ip -n "$c" route add default via 10.99.0.1

  ip -n "$h" addr add 10.99.0.1/24 dev "${tag:0:8}hc"
  ip -n "$h" addr add 192.168.77.1/24 dev "${tag:0:8}hl"
  ip -n "$h" link set "${tag:0:8}hc" up
  ip -n "$h" link set "${tag:0:8}hl" up
  ip netns exec "$h" sysctl -qw net.ipv4.ip_forward=1

  ip -n "$l" addr add 192.168.77.10/24 dev "${tag:0:8}lh"
  ip -n "$l" link set "${tag:0:8}lh" up
  ip -n "$l" route add 10.254.254.0/24 via 192.168.77.1
}

case $action in
  up) up ;;
  down) down ;;
  *) echo "usage: lab.sh up|down TAG" >&2; exit 2 ;;
esac
