# Sourced by a test launcher that runs itself again inside namespaces of its
# own, where what it sets up can neither reach nor disturb the machine.
# The sourcing script defines `cannot_run WHY`: skip (exit 77) or, where
# that would be a fault, fail.

# unshare_again MARKER "FLAGS" [ARGS...]: unless MARKER is 1 in the
# environment already, runs this script again with ARGS under `unshare
# FLAGS` and MARKER=1 (as root, or else as a mapped root user) and never
# returns; where neither can be made, `cannot_run`.
unshare_again() {
  local marker=$1 flags=$2
  shift 2
  [ "${!marker:-}" = 1 ] && return 0
  if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    cannot_run "unshare or ip is missing, so no private namespaces can be made"
  fi
  # shellcheck disable=SC2086 # the flags are words of their own
  if unshare $flags true 2>/dev/null; then exec unshare $flags env "$marker=1" "$0" "$@"; fi
  # shellcheck disable=SC2086
  if unshare -r $flags true 2>/dev/null; then exec unshare -r $flags env "$marker=1" "$0" "$@"; fi
  cannot_run "this machine cannot create the namespaces (unshare $flags refused)"
}

# needs_command [ARGS...]: fails (exit 2) unless a command to run was given,
# as one that got lost would otherwise leave nothing run and exit 0: a pass.
needs_command() {
  [ $# -gt 0 ] && return 0
  echo "usage: $(basename "$0") COMMAND [ARGS...]" >&2
  exit 2
}

# veth_pair NEAR FAR NET: the loopback up, and a veth pair whose NEAR end
# holds NET.1 and FAR end NET.2 (NET being the first three parts of a /24),
# with the default route through the far end, so traffic between the two
# addresses crosses a real link and never leaves the namespace.
veth_pair() {
  local near=$1 far=$2 net=$3
  ip link set lo up
  ip link add "$near" type veth peer name "$far"
  ip addr add "$net.1/24" dev "$near"
  ip addr add "$net.2/24" dev "$far"
  ip link set "$near" up
  ip link set "$far" up
  ip route add default via "$net.2" dev "$near"
}
