#!/usr/bin/env bash
# The build beside the suites, with a stand-in for the build: a process group
# of sleeping processes. Memory figures come from the thresholds, set around
# what /proc/meminfo says now.
source "$(dirname "$0")/../../../scripts/lib.sh"
set +e
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A stand-in build: a group of its own with a leader and a child, as Ninja
# and its compiles are.
stand_in() {
  set -m
  (sleep 300; true) &
  TAVIX_BESIDE_GROUP=$!
  set +m
  TAVIX_BESIDE_LOG=$(mktemp)
}
# The states of the build's processes (or those of the group $watched),
# sorted and unique (R/S/T...).
states() { ps -e -o pgid=,stat= | awk -v g="${watched:-$TAVIX_BESIDE_GROUP}" '$1 == g { print substr($2, 1, 1) }' | sort -u | paste -sd ' ' -; }
# Waits up to 5 s for the group's states to be $1 ("" for gone).
expect_states() {
  local want=$1 what=$2 i
  for i in $(seq 50); do [ "$(states)" = "$want" ] && return 0; sleep 0.1; done
  fail "$what: states are '$(states)', want '$want'"
}

free=$(available_mb)
echo "available now: $free MB"

# Short of memory: the guard stops the build, and an explicit resume lets it go.
stand_in
TAVIX_BESIDE_PAUSE_MB=$((free + 100000)) TAVIX_BESIDE_RESUME_MB=$((free + 200000)) TAVIX_BESIDE_KILL_MB=0 beside_guard_start
expect_states T "below the pause figure"
grep -q "stopping the build" "$TAVIX_BESIDE_LOG" || fail "the log does not say the build was stopped"
beside_guard_stop
# The guard it starts again sees plenty free.
TAVIX_BESIDE_PAUSE_MB=0 TAVIX_BESIDE_KILL_MB=0 beside_resume
expect_states S "after a resume"
beside_stop
expect_states "" "after beside_stop"
[ -z "$TAVIX_BESIDE_GROUP" ] || fail "beside_stop left the group recorded"

# Stopped, then memory comes back: the guard lets it go on by itself.
stand_in
kill -STOP -- "-$TAVIX_BESIDE_GROUP"
# The guard starts unpaused, so it pauses first (figure above free) only if
# told; here it sees plenty free and must not touch a build it did not stop.
TAVIX_BESIDE_PAUSE_MB=0 TAVIX_BESIDE_RESUME_MB=0 TAVIX_BESIDE_KILL_MB=0 beside_guard_start
sleep 2
[ "$(states)" = T ] || fail "the guard resumed a build it had not stopped: '$(states)'"
beside_stop
expect_states "" "beside_stop of a stopped build"

# Far short of memory: the guard interrupts the build, even a stopped one.
stand_in
kill -STOP -- "-$TAVIX_BESIDE_GROUP"
TAVIX_BESIDE_PAUSE_MB=0 TAVIX_BESIDE_RESUME_MB=0 TAVIX_BESIDE_KILL_MB=$((free + 100000)) beside_guard_start
expect_states "" "below the interrupt figure"
grep -q "interrupting the build" "$TAVIX_BESIDE_LOG" || fail "the log does not say the build was interrupted"
wait "$TAVIX_BESIDE_GROUP" 2>/dev/null
beside_guard_stop
beside_stop

# A pause holds whatever the memory: the guard is off while it lasts.
stand_in
TAVIX_BESIDE_PAUSE_MB=0 TAVIX_BESIDE_RESUME_MB=0 TAVIX_BESIDE_KILL_MB=0 beside_guard_start
beside_pause
[ -z "$TAVIX_BESIDE_GUARD" ] || fail "beside_pause left the guard running"
expect_states T "after beside_pause"
beside_stop
expect_states "" "beside_stop after a pause"

# clang-tidy beside the builds ends at once, with the clang-tidy processes it
# started, also with units still queued: a stand-in clang-tidy that sleeps,
# over a tree of eight units, two at a time.
tree=$(mktemp -d)
mkdir -p "$tree/src" "$tree/build"
entries=""
for unit in 1 2 3 4 5 6 7 8; do
  echo "int f$unit() { return $unit; }" >"$tree/src/u$unit.cpp"
  entries+="${entries:+,}{\"directory\": \"$tree/build\", \"file\": \"$tree/src/u$unit.cpp\", \"command\": \"c++ -c ../src/u$unit.cpp -o u$unit.o\"}"
done
echo "[$entries]" >"$tree/build/compile_commands.json"
printf '#!/bin/sh\n[ "$1" = --version ] && exit 0\nexec sleep 300\n' >"$tree/clang-tidy"
chmod +x "$tree/clang-tidy"
TAVIX_CLANG_TIDY=$tree/clang-tidy TAVIX_TIDY_CACHE=$tree/cache TAVIX_TIDY_ASIDE_JOBS=2 \
  tidy_aside_start "$tree/log" "$tree/build" "$tree" 2>/dev/null
group=$TAVIX_TIDY_ASIDE_GROUP
running() { pgrep -g "$group" -f "sleep 300" | wc -l; }
for i in $(seq 50); do [ "$(running)" = 2 ] && break; sleep 0.1; done
[ "$(running)" = 2 ] || fail "clang-tidy beside runs $(running) units at once, want 2"
# Paused, its processes are stopped with the guard off; resumed, they run.
tidy_aside_pause
[ -z "$TAVIX_TIDY_ASIDE_GUARD" ] || fail "tidy_aside_pause left the guard running"
watched=$group
expect_states T "after tidy_aside_pause"
TAVIX_BESIDE_PAUSE_MB=0 TAVIX_BESIDE_KILL_MB=0 tidy_aside_resume
[ -n "$TAVIX_TIDY_ASIDE_GUARD" ] || fail "tidy_aside_resume started no guard"
expect_states S "after tidy_aside_resume"
watched=""
# A stop that waits for the queued units would take 20 minutes here.
(sleep 10; pkill -KILL -g "$group") 2>/dev/null &
watchdog=$!
began=$SECONDS
tidy_aside_stop
[ $((SECONDS - began)) -le 5 ] || fail "clang-tidy beside took $((SECONDS - began)) s to stop"
kill "$watchdog" 2>/dev/null
[ -z "$(pgrep -g "$group")" ] || fail "clang-tidy beside left processes behind: $(pgrep -g "$group" | paste -sd ' ' -)"
[ -z "$TAVIX_TIDY_ASIDE_GROUP" ] || fail "tidy_aside_stop left the group recorded"
pkill -KILL -g "$group" 2>/dev/null
rm -rf "$tree"

[ "$failures" = 0 ] && echo "all passed"
exit $((failures > 0))
