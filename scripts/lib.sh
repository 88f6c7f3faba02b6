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

build_preset() {
  local preset=$1; shift
  say "configuring ($preset)"
  cmake --preset "$preset" -S "$TAVIX_ROOT" >/dev/null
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
  (cd "$TAVIX_ROOT" && ctest --preset "$preset" -j "$(jobs_count)" --timeout 600 --repeat until-pass:2 "$@") || status=$?
  retried_tests "$log"
  return "$status"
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
