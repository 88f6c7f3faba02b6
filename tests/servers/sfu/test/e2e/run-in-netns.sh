#!/usr/bin/env bash
# Runs the browser end-to-end suite inside a private network namespace holding
# a veth pair: Chromium gathers no loopback candidates, and traffic between the
# pair's addresses never leaves the namespace. Exit 77 (skip) only when this
# machine cannot make a namespace at all, and never in CI (TAVIX_CI=1), where
# that is a fault.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sfu=$(cd "$here/../.." && pwd)
source "$sfu/../../support/unshare-again.sh"

cannot_run() {
  if [ "${TAVIX_CI:-}" = 1 ]; then echo "FAIL (TAVIX_CI=1): $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}

unshare_again SFU_IN_NETNS "-n" "$@"
veth_pair sfu0 sfu1 10.99.0

export SFU_E2E_HOST=10.99.0.1
cd "$sfu"
exec node --import tsx --test --test-force-exit --test-timeout=120000 "${@:-test/e2e/browser.test.ts}"
