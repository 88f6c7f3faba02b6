#!/usr/bin/env bash
# Runs a command where the model service's host name (the first argument)
# is 127.0.0.1: a private mount namespace whose /etc/hosts says so, inside
# the private network namespace of tests/support/e2e/in-private-netns.sh, so the
# tavix under test connects to its built-in endpoint and reaches the double
# on this namespace's loopback. Exits 77 when no namespace can be made here.
set -euo pipefail
host=$1
shift
if [ "${TAVIX_IN_MODEL_NAMESPACE:-}" != 1 ]; then
  command -v unshare >/dev/null && command -v ip >/dev/null || { echo "unshare or ip is missing" >&2; exit 77; }
  unshare -n -m true 2>/dev/null || { echo "this machine cannot create network and mount namespaces" >&2; exit 77; }
  exec unshare -n -m --propagation private env TAVIX_IN_MODEL_NAMESPACE=1 TAVIX_IN_NETNS=1 "$0" "$host" "$@"
fi
hosts=$(mktemp)
{ grep -v "[[:space:]]$host\([[:space:]]\|$\)" /etc/hosts || true; printf '127.0.0.1\t%s\n' "$host"; } > "$hosts"
chmod 644 "$hosts"
mount --bind "$hosts" /etc/hosts
# The bind mount holds the file's inode; its name can go now.
rm -f "$hosts"
exec "$(dirname "$0")/../../support/e2e/in-private-netns.sh" "$@"
