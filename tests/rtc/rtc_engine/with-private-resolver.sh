#!/usr/bin/env bash
# Runs a test program inside private network and mount namespaces whose
# /etc/resolv.conf names 127.0.0.1 as the only name server, where the program
# answers names itself: its lookups reach nothing outside and nothing outside
# sees them. Exit 77 (skip) only when this machine cannot make the namespaces,
# and never in CI (TAVIX_CI=1), where that is a fault.
set -euo pipefail
source "$(dirname "$0")/../../support/unshare-again.sh"

cannot_run() {
  if [ "${TAVIX_CI:-}" = 1 ]; then echo "FAIL (TAVIX_CI=1): $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}

needs_command "$@"
unshare_again TAVIX_PRIVATE_RESOLVER "-m -n" "$@"

ip link set lo up
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
# One try of 3 s: far beyond the limits the tests set, and short enough that
# a lookup left to run out does not hold the program's exit for long.
printf 'nameserver 127.0.0.1\noptions timeout:3 attempts:1\n' >"$conf"
mount --bind "$conf" /etc/resolv.conf
"$@"
