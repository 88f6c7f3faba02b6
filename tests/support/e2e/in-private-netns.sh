#!/usr/bin/env bash
# Runs a command inside a private network namespace holding a veth pair, as
# the media server's browser suites run: Chromium gathers no loopback
# candidates, and traffic between the pair's addresses never leaves the
# namespace. The command finds the address to serve media on in
# TAVIX_NETNS_HOST. Exits 77 when no namespace can be made here.
set -euo pipefail
source "$(dirname "$0")/../unshare-again.sh"
cannot_run() {
  echo "$*" >&2
  exit 77
}
needs_command "$@"
[ -n "${TAVIX_NETNS_HOST:-}" ] || unshare_again TAVIX_IN_NETNS "-n" "$@"
veth_pair tvx0 tvx1 10.98.0
export TAVIX_NETNS_HOST=10.98.0.1
exec "$@"
