# Shared helpers for the scripts in this folder. Source it; do not run it.
set -euo pipefail

TAVIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export TAVIX_ROOT

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else die "need root (or sudo) to run: $*"
  fi
}

# Node.js 20.19 or newer comes with the machine; Debian's nodejs is too old
# and conflicts with it, so we never install it ourselves.
check_node() {
  command -v node >/dev/null 2>&1 || die "Node.js >= 20.19 is required and was not found on PATH (install Node.js 20 from nodejs.org's packages; do not use Debian's nodejs)"
  command -v npm >/dev/null 2>&1 || die "npm is required and was not found on PATH"
  local v; v=$(node --version | sed 's/^v//')
  local major=${v%%.*} rest=${v#*.}; local minor=${rest%%.*}
  if [ "$major" -lt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -lt 19 ]; }; then
    die "Node.js >= 20.19 is required, found $v"
  fi
}

jobs_count() { nproc 2>/dev/null || echo 8; }

# Returns at the first failing step: it runs inside phase, where errexit
# does not reach.
build_preset() {
  local preset=$1; shift
  say "configuring ($preset)"
  cmake --preset "$preset" -S "$TAVIX_ROOT" >/dev/null || return
  say "building ($preset)"
  cmake --build --preset "$preset" -j "$(jobs_count)" "$@"
}

# Runs one preset's CTest suites. A test that fails once is run again: a
# loaded machine must not turn a scheduling hiccup into a red run, and a real
# fault fails both times. Every test that needed that second run is named
# after CTest's summary ("retried: ..." or "retried: none"), so a fault that
# only shows sometimes is still seen. Returns CTest's status.
run_suites() {
  local preset=$1; shift
  local log="$TAVIX_ROOT/build/$preset/Testing/Temporary/LastTest.log"
  rm -f "$log"
  local status=0
  # A check whose result depends only on the tree (TAVIX_RETRY=0) gets no
  # second run: it would fail again, at its whole cost.
  local repeat=(--repeat until-pass:2)
  [ "${TAVIX_RETRY:-1}" = 1 ] || repeat=()
  (cd "$TAVIX_ROOT" && ctest --preset "$preset" -j "$(jobs_count)" --timeout 600 "${repeat[@]}" "$@") || status=$?
  local retried; retried=$(retried_tests "$log")
  echo "$retried"
  slowest_tests "$log"
  # The run's last lines are all a CI record may keep: they repeat which
  # tests failed and which needed a second run, once per preset.
  TAVIX_VERDICTS+=("$preset $retried")
  local failed="$TAVIX_ROOT/build/$preset/Testing/Temporary/LastTestsFailed.log"
  if [ "$status" != 0 ] && [ -s "$failed" ]; then
    TAVIX_VERDICTS+=("$preset failed: $(cut -d: -f2- "$failed" | paste -sd ',' - | sed 's/,/, /g')")
  fi
  return "$status"
}

# The ten tests that took longest in CTest's LastTest.log (each run of a
# retried test counted on its own): what dominates a run's time.
slowest_tests() {
  local log=$1
  [ -f "$log" ] || return 0
  echo "slowest tests:"
  awk '
    /^Output:$/ { inside = 1; next }
    /^<end of output>$/ { inside = 0; next }
    inside { next }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next }
    /^Test time = / { printf "%10.1f s  %s\n", $4, name }' "$log" | sort -rn | head -10
}

# Phases of a run and how long each took, printed by print_phases:
#   phase NAME command...   runs the command and records its wall time under
#                           NAME; returns the command's status.
TAVIX_PHASES=()
TAVIX_VERDICTS=()
phase() {
  local name=$1; shift
  local start=$SECONDS status=0
  "$@" || status=$?
  TAVIX_PHASES+=("$name|$((SECONDS - start))|$status")
  return "$status"
}

print_phases() {
  [ "${#TAVIX_PHASES[@]}" -gt 0 ] || return 0
  local total=0 entry name took status
  say "time of each phase"
  for entry in "${TAVIX_PHASES[@]}"; do
    IFS='|' read -r name took status <<<"$entry"
    total=$((total + took))
    printf '  %-34s %4d min %02d s%s\n' "$name" $((took / 60)) $((took % 60)) \
      "$([ "$status" = 0 ] || echo "  (exit status $status)")" >&2
  done
  printf '  %-34s %4d min %02d s\n' "all of them" $((total / 60)) $((total % 60)) >&2
  local verdict
  for verdict in "${TAVIX_VERDICTS[@]}"; do printf '  %s\n' "$verdict" >&2; done
}

# Reads CTest's LastTest.log: every test that ran more than once, marked
# "(failed again)" where its last run failed too.
retried_tests() {
  local log=$1
  local names=""
  if [ -f "$log" ]; then
    names=$(awk '
      /^Output:$/ { inside = 1; next }
      /^<end of output>$/ { inside = 0; next }
      inside { next }
      /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); runs[name]++; next }
      /^Test Passed\.$/ { last[name] = "passed"; next }
      /^Test Failed\.$/ { last[name] = "failed"; next }
      END {
        for (n in runs) if (runs[n] > 1) print n (last[n] == "passed" ? "" : " (failed again)")
      }' "$log" | sort | paste -sd ',' - | sed 's/,/, /g')
  fi
  echo "retried: ${names:-none}"
}
