#!/usr/bin/env bash
# Throughput of the tunnel against the bare path it runs over, measured side by side in one
# run: iperf3 TCP from the laptop namespace to the home server namespace, once over the veth
# link (10.99.0.1) and once through the client's tunnel (10.254.254.253, the home server's
# tunnel address). Prints Gbit/s for each and the ratio. Needs root and a built tree.
#   bench/tunnel_throughput.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo -E "$0" "$@"; fi
seconds=${1:-5}
root=$PWD build=${BUILD_DIR:-$PWD/build} tag=hvbench
source testbed/stack.sh
trap stack_cleanup EXIT

stack_up
ip netns exec "$tag-h" iperf3 -s -B 0.0.0.0 -p 5201 > "$work/iperf-server.log" 2>&1 &
pids+=($!)
client_start
wait_for_line "$work/client.log" "🔀 Split-tunnel routes:" 30
sleep 0.5

gbits() {
  in_ns c iperf3 -c "$1" -p 5201 -t "$seconds" -J \
    | sed -n 's/.*"bits_per_second":[[:space:]]*\([0-9.e+]*\).*/\1/p' | tail -n 1 \
    | awk '{ printf "%.2f", $1 / 1e9 }'
}

bare=$(gbits 10.99.0.1)
tunnel=$(gbits 10.254.254.253)
echo "bare veth path : $bare Gbit/s"
echo "through tunnel : $tunnel Gbit/s"
awk -v t="$tunnel" -v b="$bare" 'BEGIN { printf "tunnel / bare  : %.3f\n", t / b }'
