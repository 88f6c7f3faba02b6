#!/usr/bin/env bash
# Runs a command where the model service's host name (the first argument)
# is 127.0.0.1: a private mount namespace whose /etc/hosts says so, inside
# the private network namespace of tests/support/e2e/in-private-netns.sh, so the
# tavix under test connects to its built-in endpoint and reaches the double
# on this namespace's loopback. Exits 77 when no namespace can be made here.
set -euo pipefail
source "$(dirname "$0")/../../support/unshare-again.sh"
cannot_run() {
  echo "$*" >&2
  exit 77
}
[ $# -gt 0 ] || needs_command
host=$1
shift
needs_command "$@"
unshare_again TAVIX_IN_MODEL_NAMESPACE "-n -m --propagation private" "$host" "$@"
# The network namespace is this one: the launcher below lays its link here.
export TAVIX_IN_NETNS=1
hosts=$(mktemp)
{ grep -v "[[:space:]]$host\([[:space:]]\|$\)" /etc/hosts || true; printf '127.0.0.1\t%s\n' "$host"; } > "$hosts"
chmod 644 "$hosts"
mount --bind "$hosts" /etc/hosts
# The bind mount holds the file's inode; its name can go now.
rm -f "$hosts"
exec "$(dirname "$0")/../../support/e2e/in-private-netns.sh" "$@"
