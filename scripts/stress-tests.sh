#!/usr/bin/env bash
# Runs the test binaries again and again (--gtest_repeat, cases shuffled)
# while busy loops keep every core loaded, and reports every case that
# failed, with how often, and every run that crashed or hung. A test that
# waits on a guess of time instead of on the condition it needs fails
# here long before it fails in CI. Not part of scripts/check.sh: a full
# run takes an hour or more.
#
#   scripts/stress-tests.sh                    every *_tests binary of the build
#   scripts/stress-tests.sh streaming_tests    only these binaries
#
# Environment:
#   BUILD_DIR  the build folder (default build/check, as scripts/check.sh)
#   REPEATS    repeats of each binary's cases (default 20)
#   LOAD       busy loops beside the tests (default: the core count)
#   JOBS       test processes side by side (default 4)
#   SHARDS     processes each binary's cases are split into (default 1);
#              more lets a long binary's repeats run side by side
#   TIMEOUT    seconds one test process may take (default 3600)
#   SEED       the shuffle's seed (default: random, printed)
#   LOGS       where the logs go (default <build>/stress, emptied first)
#   GTEST_FILTER is passed on, as gtest reads it.
# Exits 1 when any case failed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${BUILD_DIR:-$root/build/check}" && pwd)"
repeats="${REPEATS:-20}"
load="${LOAD:-$(nproc)}"
jobs="${JOBS:-4}"
shards="${SHARDS:-1}"
limit="${TIMEOUT:-3600}"
seed="${SEED:-$((RANDOM % 99999 + 1))}"
logs="${LOGS:-$build/stress}"

binaries=()
if [ $# -gt 0 ]; then
  for name in "$@"; do binaries+=("$build/$(basename "$name")"); done
else
  mapfile -t binaries < <(find "$build" -maxdepth 1 -type f -name '*_tests' -perm -u+x | sort)
fi
[ "${#binaries[@]}" -gt 0 ] || { echo "stress: no test binaries in $build" >&2; exit 2; }
for binary in "${binaries[@]}"; do
  [ -x "$binary" ] || { echo "stress: $binary is not built" >&2; exit 2; }
done

rm -rf "$logs"
mkdir -p "$logs"

# The load: one busy loop a core, started and stopped here, by their pids.
burners=()
sampler=""
stop_load() {
  local pid
  for pid in "${burners[@]}" $sampler; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}" $sampler; do wait "$pid" 2>/dev/null || true; done
  burners=()
  sampler=""
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$load"); do
  ( trap - INT TERM; while :; do :; done ) &
  burners+=($!)
done
# The one-minute load average every ten seconds, for the report.
( trap - INT TERM; while :; do cut -d' ' -f1 /proc/loadavg; sleep 10; done ) >"$logs/loadavg" &
sampler=$!

echo "stress: ${#binaries[@]} binaries, ${repeats} repeats, ${load} busy loops, ${jobs} jobs, ${shards} shards each, seed ${seed}"
echo "stress: at the start: $(uptime)"
started=$SECONDS

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt"

# One process: a binary's shard, repeated. Its log is <binary>.<shard>.log
# and its exit status goes into <binary>.<shard>.status. A shard is a list
# of cases in <binary>.<shard>.filter, given on the command line: gtest's
# own shard variables would reach the test programs that cases start from
# the test binary, which then run another shard's cases or none.
units=()
for binary in "${binaries[@]}"; do
  base="$logs/$(basename "$binary")"
  if [ "$shards" -le 1 ]; then
    echo "${GTEST_FILTER:-*}" >"$base.0.filter"
    units+=("$binary 0")
    continue
  fi
  (cd "$build" && "$binary" --gtest_list_tests) | awk -v shards="$shards" -v base="$base" '
    /^[^ ]/ { suite = $1; next }
    /^  / { name = suite $1; file = base "." (n++ % shards) ".filter"; names[file] = names[file] (names[file] == "" ? "" : ":") name }
    END { for (file in names) print names[file] > file }'
  for shard in $(seq 0 $((shards - 1))); do
    [ -s "$base.$shard.filter" ] && units+=("$binary $shard")
  done
done
# shellcheck disable=SC2016  # the inner script expands its own arguments
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -L 1 sh -c '
    logs="$1" build="$2" repeats="$3" seed="$4" limit="$5" binary="$6" shard="$7"
    base="$logs/$(basename "$binary").$shard"
    begun=$(date +%s)
    code=0
    (cd "$build" && timeout -k 30 "$limit" "$binary" --gtest_filter="$(cat "$base.filter")" \
      --gtest_repeat="$repeats" --gtest_shuffle --gtest_random_seed="$seed") >"$base.log" 2>&1 || code=$?
    echo "$code" >"$base.status"
    echo "stress: $(basename "$binary") shard $shard ended with status $code after $(($(date +%s) - begun)) s"
  ' _ "$logs" "$build" "$repeats" "$seed" "$limit" || true

stop_load
echo "stress: at the end: $(uptime)"
echo "stress: took $((SECONDS - started)) s; one-minute load average $(sort -n "$logs/loadavg" | head -1) to $(sort -n "$logs/loadavg" | tail -1), mean $(awk '{s += $1} END {if (NR) printf "%.1f", s / NR}' "$logs/loadavg")"

# Every case that failed, with how many of its runs; every process that
# ended otherwise than passed or failed (a crash, a sanitizer's abort, the
# time limit) with the case it was in.
bad=0
for status in "$logs"/*.status; do
  log="${status%.status}.log"
  code="$(cat "$status")"
  failures="$(sed -nE 's/^\[  FAILED  \] ([^ ,]+)(, where .*)? \([0-9]+ ms\)$/\1/p' "$log" | sort | uniq -c)"
  if [ -n "$failures" ]; then
    while read -r count name; do
      runs="$(grep -cxF "[ RUN      ] $name" "$log" || true)"
      echo "stress: FAILED $name in $count of $runs runs ($(basename "$log"))"
      bad=1
    done <<<"$failures"
  fi
  if [ "$code" != 0 ] && [ -z "$failures" ] || [ "$code" -gt 1 ]; then
    last="$(grep -E '^\[ RUN      \]' "$log" | tail -1 | awk '{print $4}')"
    case "$code" in
      124|137) what="hit the ${limit} s limit" ;;
      *) what="ended with status $code" ;;
    esac
    echo "stress: $(basename "$log" .log) ${what} in ${last:-no case} (last lines of $log):"
    tail -n 15 "$log" | sed 's/^/        /'
    bad=1
  fi
done
if [ "$bad" = 0 ]; then
  echo "stress: every case passed ${repeats} repeats"
fi
exit "$bad"
