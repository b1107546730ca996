# Sourced by the demo and the benchmark: the lab namespaces with the testbed control-plane API,
# home server and relay inside the home namespace, and the real client in the client namespace.
# Needs: root, a built tree in $build. Sets: $work (scratch directory), $tag.
# Everything is removed by stack_cleanup, which the caller traps on EXIT.

root=${root:?}
build=${build:?}
tag=${tag:-hvdemo}
work=$(mktemp -d /tmp/halvoren-stack-XXXXXX)
pids=()

stack_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$root/testbed/lab.sh" down "$tag"
  rm -rf "$work"
}

# Runs a command in a lab namespace: in_ns c|h|l COMMAND...
in_ns() {
  local ns=$1
  shift
  ip netns exec "$tag-$ns" "$@"
}

# Waits (at most $3 seconds, default 20) until file $1 has a line containing $2.
wait_for_line() {
  local file=$1 text=$2 limit=${3:-20} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for \"$text\" in $file" >&2
  return 1
}

# Writes the API's answers: stack_script MODE SUBNETS (MODE split or full).
stack_script() {
  local mode=$1 subnets=$2
  cat > "$work/api-script.json" <<JSON
{"/token": {"status": 200, "body": "{\"token\":\"demo-session-token\"}"},
 "/device/home-ip": {"status": 200, "body": "{\"ip\":\"10.99.0.1\",\"port\":4433,\"status\":\"online\"}"},
 "/device/config": {"status": 200, "body": "{\"tunnelMode\":\"$mode\",\"lanSubnet\":\"$subnets\"}"}}
JSON
}

stack_up() {
  "$root/testbed/lab.sh" up "$tag"
  "$root/testbed/make-test-certs.sh" "$work" localhost relay.test 10.99.0.1 >/dev/null
  stack_script split 192.168.77.0/24
  ip netns exec "$tag-h" "$build/testbed/halvoren-testbed-api" --listen 10.99.0.1:8443 --cert "$work/server.pem" \
    --key "$work/server-key.pem" --script "$work/api-script.json" --log "$work/api-requests.log" \
    > "$work/api.log" 2>&1 &
  pids+=($!)
  ip netns exec "$tag-h" "$build/testbed/halvoren-testbed-home" --listen 10.99.0.1:4433 --cert "$work/server.pem" \
    --key "$work/server-key.pem" --token demo-session-token --mode home --tun hvhome0 \
    > "$work/home.log" 2>&1 &
  pids+=($!)
  wait_for_line "$work/api.log" "listening on"
  wait_for_line "$work/home.log" "listening on"
}

# Starts the client in the client namespace, lines into $work/client.log; sets client_pid.
# Started directly (not through a function) so that the pid is the client's own.
client_start() {
  ip netns exec "$tag-c" env -i PATH="$PATH" DEVICE_API_KEY=demo-device-key AUTH_URL=https://10.99.0.1:8443/api \
    RELAY_ADDR=10.99.0.1:4434 RELAY_HOSTNAME=relay.test HALVOREN_CA_FILE="$work/ca.pem" \
    "$build/client/halvoren-client" > "$work/client.log" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
}

# Ctrl+C for the client; returns its exit status (killed and 124 when it outlives 15 s).
client_interrupt() {
  local status=0 i
  kill -INT "$client_pid"
  for ((i = 0; i < 150; i++)); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$client_pid" 2>/dev/null; then
    kill -KILL "$client_pid"
    wait "$client_pid" 2>/dev/null || true
    return 124
  fi
  wait "$client_pid" || status=$?
  return "$status"
}
