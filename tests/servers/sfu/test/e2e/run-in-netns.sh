#!/usr/bin/env bash
# Runs the browser end-to-end suite inside a private network namespace holding
# a veth pair: Chromium gathers no loopback candidates, and traffic between the
# pair's addresses never leaves the namespace. Exit 77 (skip) only when this
# machine cannot make a namespace at all, and never in CI (TAVIX_CI=1), where
# that is a fault.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sfu=$(cd "$here/../.." && pwd)

cannot_run() {
  if [ "${TAVIX_CI:-}" = 1 ]; then echo "FAIL (TAVIX_CI=1): $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}

if [ "${SFU_IN_NETNS:-}" != 1 ]; then
  if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    cannot_run "unshare or ip is missing, so no private network namespace can be made"
  fi
  if ! unshare -n true 2>/dev/null; then
    if unshare -rn true 2>/dev/null; then
      exec unshare -rn env SFU_IN_NETNS=1 "$0" "$@"
    fi
    cannot_run "this machine cannot create a network namespace (unshare -n refused)"
  fi
  exec unshare -n env SFU_IN_NETNS=1 "$0" "$@"
fi

ip link set lo up
ip link add sfu0 type veth peer name sfu1
ip addr add 10.99.0.1/24 dev sfu0
ip addr add 10.99.0.2/24 dev sfu1
ip link set sfu0 up
ip link set sfu1 up
ip route add default via 10.99.0.2 dev sfu0

export SFU_E2E_HOST=10.99.0.1
cd "$sfu"
exec node --import tsx --test --test-force-exit --test-timeout=120000 "${@:-test/e2e/browser.test.ts}"
