#!/usr/bin/env bash
# Runs a command inside a private network namespace holding a veth pair, as
# the media server's browser suites run: Chromium gathers no loopback
# candidates, and traffic between the pair's addresses never leaves the
# namespace. The command finds the address to serve media on in
# TAVIX_NETNS_HOST. Exits 77 when no namespace can be made here.
set -euo pipefail
if [ "${TAVIX_NETNS_HOST:-}" = "" ] && [ "${TAVIX_IN_NETNS:-}" != 1 ]; then
  command -v unshare >/dev/null && command -v ip >/dev/null || { echo "unshare or ip is missing" >&2; exit 77; }
  if unshare -n true 2>/dev/null; then exec unshare -n env TAVIX_IN_NETNS=1 "$0" "$@"; fi
  if unshare -rn true 2>/dev/null; then exec unshare -rn env TAVIX_IN_NETNS=1 "$0" "$@"; fi
  echo "this machine cannot create a network namespace" >&2
  exit 77
fi
ip link set lo up
ip link add tvx0 type veth peer name tvx1
ip addr add 10.98.0.1/24 dev tvx0
ip addr add 10.98.0.2/24 dev tvx1
ip link set tvx0 up
ip link set tvx1 up
ip route add default via 10.98.0.2 dev tvx0
export TAVIX_NETNS_HOST=10.98.0.1
exec "$@"
