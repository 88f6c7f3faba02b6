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

# Runs a command whose processes allocate gigabytes each (the compiler,
# clang-tidy) with glibc's malloc asking the kernel for transparent huge
# pages, which this kernel gives only where asked: fewer page faults and TLB
# misses. Twelve sanitizer compiles at once took 7 % less time each, a
# sanitizer test batch and a clang-tidy unit 3 % less, at the same peak
# memory. Only the build's tools get it, never the suites' processes.
huge_page_tunables() { echo "${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"; }
with_huge_pages() { GLIBC_TUNABLES=$(huge_page_tunables) "$@"; }

# Returns at the first failing step: it runs inside phase, where errexit
# does not reach.
build_preset() {
  local preset=$1; shift
  say "configuring ($preset)"
  cmake --preset "$preset" -S "$TAVIX_ROOT" >/dev/null || return
  say "building ($preset)"
  with_huge_pages cmake --build --preset "$preset" -j "${TAVIX_BUILD_JOBS:-$(jobs_count)}" "$@"
}

# A build beside a phase that leaves cores idle (the release suites spend
# much of their time waiting on browsers and servers):
#   beside_start LOG PRESET ARGS...  builds PRESET as build_preset would, at
#                                    TAVIX_BESIDE_JOBS jobs (6), niced and at idle
#                                    I/O priority, so the suites keep the
#                                    processors and the disk they ask for;
#                                    its output goes to LOG
#   beside_pause / beside_resume     stop it (SIGSTOP) while cases that
#                                    measure throughput run, and go on
#   beside_stop                      interrupt it where it is and wait until
#                                    it has gone; the phase that builds the
#                                    same tree afterwards, at every core,
#                                    carries on from there (Ninja removes
#                                    what an interrupted compile left)
# The machine has no swap and a sanitizer compile takes up to 1.8 GB, beside
# browsers that the suites start by the dozen. A guard watches the memory
# the kernel has left to give: under TAVIX_BESIDE_PAUSE_MB it stops the
# build until TAVIX_BESIDE_RESUME_MB are free again, and under
# TAVIX_BESIDE_KILL_MB it interrupts the build, whose compiles then give
# their memory back (the build phase later does their work).
TAVIX_BESIDE_JOBS=${TAVIX_BESIDE_JOBS:-6}
TAVIX_BESIDE_TSAN_JOBS=${TAVIX_BESIDE_TSAN_JOBS:-10}
TAVIX_BESIDE_GROUP=""
TAVIX_BESIDE_GUARD=""
TAVIX_BESIDE_LOG=""
beside_start() {
  TAVIX_BESIDE_LOG=$1; shift
  say "building $1 beside it, niced, at $TAVIX_BESIDE_JOBS jobs; its log is $TAVIX_BESIDE_LOG"
  # A process group of its own (job control), so that a signal reaches the
  # build and every compile under it, and not this script.
  set -m
  (trap - EXIT; TAVIX_BUILD_JOBS=$TAVIX_BESIDE_JOBS exec nice -n 19 ionice -c 3 bash -c '
     source "$TAVIX_ROOT/scripts/lib.sh"
     build_preset "$@"' beside "$@") >"$TAVIX_BESIDE_LOG" 2>&1 &
  TAVIX_BESIDE_GROUP=$!
  set +m
  beside_guard_start
}

# Free memory in MB as the kernel counts it for a new allocation.
available_mb() { awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo; }

# memory_guard GROUP LOG WHAT [SIGNAL]: in the background, stops the process
# group GROUP while memory is short, lets it go on once there is enough
# again, and ends it with SIGNAL (INT) when too little is left; notes each
# step in LOG, naming the group as WHAT. Its process id is in $! afterwards.
memory_guard() {
  local group=$1 log=$2 what=$3 signal=${4:-INT}
  (
    trap - EXIT
    paused=0
    while kill -0 -- "-$group" 2>/dev/null; do
      free=$(available_mb)
      if [ "$free" -lt "${TAVIX_BESIDE_KILL_MB:-1500}" ]; then
        echo "beside: only $free MB free: interrupting $what" >>"$log"
        kill "-$signal" -- "-$group" 2>/dev/null; kill -CONT -- "-$group" 2>/dev/null
        exit 0
      elif [ "$paused" = 0 ] && [ "$free" -lt "${TAVIX_BESIDE_PAUSE_MB:-3500}" ]; then
        echo "beside: only $free MB free: stopping $what" >>"$log"
        kill -STOP -- "-$group" 2>/dev/null; paused=1
      elif [ "$paused" = 1 ] && [ "$free" -gt "${TAVIX_BESIDE_RESUME_MB:-6000}" ]; then
        echo "beside: $free MB free: $what goes on" >>"$log"
        kill -CONT -- "-$group" 2>/dev/null; paused=0
      fi
      sleep 1
    done
  ) &
}

# group_stop GROUP [SIGNAL]: ends the process group GROUP where it is with
# SIGNAL (INT) and waits until its last process has gone.
group_stop() {
  local group=$1 signal=${2:-INT}
  if kill -0 -- "-$group" 2>/dev/null; then
    kill "-$signal" -- "-$group" 2>/dev/null || true
    # A stopped process handles the interrupt only once it runs again.
    kill -CONT -- "-$group" 2>/dev/null || true
  fi
  # Until the last process of the group has gone: a Ninja still cleaning up
  # must not share its tree with the next build of it.
  while kill -0 -- "-$group" 2>/dev/null; do sleep 0.2; done
  wait "$group" 2>/dev/null || true
}

beside_guard_start() {
  memory_guard "$TAVIX_BESIDE_GROUP" "$TAVIX_BESIDE_LOG" "the build"
  TAVIX_BESIDE_GUARD=$!
}

# guard_stop PID: ends the memory guard PID (none when empty) and waits for it.
guard_stop() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

beside_guard_stop() {
  guard_stop "$TAVIX_BESIDE_GUARD"
  TAVIX_BESIDE_GUARD=""
}

beside_running() { [ -n "$TAVIX_BESIDE_GROUP" ] && kill -0 -- "-$TAVIX_BESIDE_GROUP" 2>/dev/null; }

beside_pause() {
  beside_guard_stop
  beside_running || return 0
  kill -STOP -- "-$TAVIX_BESIDE_GROUP" 2>/dev/null || true
  say "the build beside is stopped"
}

beside_resume() {
  beside_running || return 0
  kill -CONT -- "-$TAVIX_BESIDE_GROUP" 2>/dev/null || true
  say "the build beside goes on"
  beside_guard_start
}

beside_stop() {
  beside_guard_stop
  [ -n "$TAVIX_BESIDE_GROUP" ] || return 0
  group_stop "$TAVIX_BESIDE_GROUP"
  TAVIX_BESIDE_GROUP=""
}

# clang-tidy beside the sanitizer trees' builds, which leave two to four
# cores idle (their compile pools are capped by memory, not by cores):
#   tidy_aside_start LOG [BUILD [SOURCE]]
#                          runs the clang-tidy check of the tree BUILD
#                          (build/release) into its findings cache, niced, at
#                          TAVIX_TIDY_ASIDE_JOBS units at once (4), under the
#                          memory guard; its output goes to LOG
#   tidy_aside_pause / tidy_aside_resume
#                          stop it (SIGSTOP) and let it go on
#   tidy_aside_stop        interrupts it where it is; the tidy phase's own
#                          run then analyses only what it left (the cache
#                          keeps each unit clang-tidy finished)
TAVIX_TIDY_ASIDE_JOBS=${TAVIX_TIDY_ASIDE_JOBS:-4}
TAVIX_TIDY_ASIDE_GROUP=""
TAVIX_TIDY_ASIDE_GUARD=""
TAVIX_TIDY_ASIDE_LOG=""
tidy_aside_start() {
  local log=$1 build=${2:-$TAVIX_ROOT/build/release} source=${3:-$TAVIX_ROOT}
  TAVIX_TIDY_ASIDE_LOG=$log
  say "clang-tidy beside the next phases, niced, at $TAVIX_TIDY_ASIDE_JOBS units at once; its log is $log"
  set -m
  (trap - EXIT; exec nice -n 19 ionice -c 3 env GLIBC_TUNABLES="$(huge_page_tunables)" python3 "$TAVIX_ROOT/tests/checks/tidy/run_tidy.py" \
     --jobs "$TAVIX_TIDY_ASIDE_JOBS" "$source" "$build") >"$log" 2>&1 &
  TAVIX_TIDY_ASIDE_GROUP=$!
  set +m
  tidy_aside_guard_start
}

# Python answers an interrupt by finishing the units it has queued; a
# termination ends it and the clang-tidy processes at once.
tidy_aside_guard_start() {
  memory_guard "$TAVIX_TIDY_ASIDE_GROUP" "$TAVIX_TIDY_ASIDE_LOG" clang-tidy TERM
  TAVIX_TIDY_ASIDE_GUARD=$!
}

# Stopped while the ThreadSanitizer suites run: some of their cases count
# what happens within a deadline, and beside them they failed under its load.
tidy_aside_pause() {
  [ -n "$TAVIX_TIDY_ASIDE_GROUP" ] || return 0
  guard_stop "$TAVIX_TIDY_ASIDE_GUARD"
  TAVIX_TIDY_ASIDE_GUARD=""
  kill -STOP -- "-$TAVIX_TIDY_ASIDE_GROUP" 2>/dev/null || true
}

tidy_aside_resume() {
  [ -n "$TAVIX_TIDY_ASIDE_GROUP" ] || return 0
  kill -0 -- "-$TAVIX_TIDY_ASIDE_GROUP" 2>/dev/null || return 0
  kill -CONT -- "-$TAVIX_TIDY_ASIDE_GROUP" 2>/dev/null || true
  tidy_aside_guard_start
}

tidy_aside_stop() {
  [ -n "$TAVIX_TIDY_ASIDE_GROUP" ] || return 0
  guard_stop "$TAVIX_TIDY_ASIDE_GUARD"
  group_stop "$TAVIX_TIDY_ASIDE_GROUP" TERM
  TAVIX_TIDY_ASIDE_GROUP="" TAVIX_TIDY_ASIDE_GUARD=""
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
#   phase_beside NAME SECONDS       records a build that ran beside the
#                           phases: its line is printed, and its time is
#                           not added to the run's.
TAVIX_PHASES=()
TAVIX_VERDICTS=()
TAVIX_START=$SECONDS
phase_beside() { TAVIX_PHASES+=("$1|$2|0|beside"); }
phase() {
  local name=$1; shift
  local start=$SECONDS status=0
  "$@" || status=$?
  TAVIX_PHASES+=("$name|$((SECONDS - start))|$status")
  return "$status"
}

print_phases() {
  [ "${#TAVIX_PHASES[@]}" -gt 0 ] || return 0
  local total=$((SECONDS - TAVIX_START)) entry name took status beside
  say "time of each phase"
  for entry in "${TAVIX_PHASES[@]}"; do
    IFS='|' read -r name took status beside <<<"$entry"
    printf '  %-34s %4d min %02d s%s%s\n' "$name" $((took / 60)) $((took % 60)) \
      "$([ -z "$beside" ] || echo "  (beside the phases)")" \
      "$([ "$status" = 0 ] || echo "  (exit status $status)")" >&2
  done
  # The run's own wall time: a build beside the phases overlaps them.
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
