#!/usr/bin/env bash
# Forwarding cost of the test media server: one 1080p30 canvas track from a
# Chromium publisher to 4 Chromium subscribers for 30 s. Prints the server's
# CPU seconds and forwarded packets per second. Runs in a private network
# namespace with a veth pair, like the end-to-end suite.
#   bench/sfu/run.sh [--seconds N] [--subscribers N]
#   bench/sfu/run.sh --join [--runs N] [--modes default,two-pc,relay,engine]
#     (join times instead: the browser SDK with and without its /rtc/v1 attempt,
#     relay-only through coturn, and with TAVIX_ENGINE_PEER our engine)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sfu=$(cd "$here/../../tests/servers/sfu" && pwd)
if [ "${SFU_IN_NETNS:-}" != 1 ]; then
  exec unshare -n env SFU_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link add sfub0 type veth peer name sfub1
ip addr add 10.99.1.1/24 dev sfub0
ip addr add 10.99.1.2/24 dev sfub1
ip link set sfub0 up
ip link set sfub1 up
ip route add default via 10.99.1.2 dev sfub0
cd "$sfu"
if [ "${1:-}" = --join ]; then
  shift
  exec node --import tsx "$here/join.mts" --host 10.99.1.1 "$@"
fi
exec node --import tsx "$here/forwarding.mts" --host 10.99.1.1 "$@"
