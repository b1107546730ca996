#!/usr/bin/env bash
# Runs the app's end-to-end process tests against the real client: the testbed API and home
# server in a lab of network namespaces, the client in the laptop namespace (entered by a small
# wrapper the app's test helper starts). Needs root.
#   with_real_client.sh SOURCE_DIR BUILD_DIR APP_PROCESS_TESTS
set -euo pipefail
root=$1 build=$2 tests=$3
tag=ea$(($$ % 100000))
source "$root/testbed/stack.sh"
trap stack_cleanup EXIT
stack_up

cat > "$work/client-in-lab" <<SH
#!/bin/sh
exec ip netns exec $tag-c env HALVOREN_CA_FILE=$work/ca.pem RELAY_HOSTNAME=relay.test \\
  $build/client/halvoren-client "\$@"
SH
chmod 755 "$work/client-in-lab"

HALVOREN_TEST_CLIENT="$work/client-in-lab" \
HALVOREN_TEST_AUTH_URL=https://10.99.0.1:8443/api \
HALVOREN_TEST_RELAY_ADDR=10.99.0.1:4434 \
QT_QPA_PLATFORM=offscreen \
  "$tests" ${HALVOREN_APP_TEST_FUNCTIONS:-helperPathReachesConnected lifelineEndsClientBeyondTheAppsSignals}
