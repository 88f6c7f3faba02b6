#!/usr/bin/env bash
# Runs a test program inside private network and mount namespaces whose
# /etc/resolv.conf names 127.0.0.1 as the only name server, where the program
# answers names itself: its lookups reach nothing outside and nothing outside
# sees them. Exit 77 (skip) only when this machine cannot make the namespaces,
# and never in CI (TAVIX_CI=1), where that is a fault.
set -euo pipefail

cannot_run() {
  if [ "${TAVIX_CI:-}" = 1 ]; then echo "FAIL (TAVIX_CI=1): $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}

if [ "${TAVIX_PRIVATE_RESOLVER:-}" != 1 ]; then
  if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    cannot_run "unshare or ip is missing, so no private namespaces can be made"
  fi
  if unshare -m -n true 2>/dev/null; then
    exec unshare -m -n env TAVIX_PRIVATE_RESOLVER=1 "$0" "$@"
  fi
  if unshare -r -m -n true 2>/dev/null; then
    exec unshare -r -m -n env TAVIX_PRIVATE_RESOLVER=1 "$0" "$@"
  fi
  cannot_run "this machine cannot create network and mount namespaces (unshare -m -n refused)"
fi

ip link set lo up
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
# One try of 3 s: far beyond the limits the tests set, and short enough that
# a lookup left to run out does not hold the program's exit for long.
printf 'nameserver 127.0.0.1\noptions timeout:3 attempts:1\n' >"$conf"
mount --bind "$conf" /etc/resolv.conf
"$@"
