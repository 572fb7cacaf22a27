#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors) and runs every test.
#   scripts/check.sh            the full check, as CI runs it
#   BUILD_DIR=... scripts/check.sh   build somewhere else
#   JOBS=4 scripts/check.sh          parallel build and test jobs (default: all CPUs)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/check}"
jobs="${JOBS:-$(nproc)}"

"$root/scripts/install-deps.sh"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHCY_SANITIZE=address,undefined \
  -DHCY_WERROR=ON
cmake --build "$build" -j "$jobs"

# Any sanitizer report fails the run.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error

# Each test binary once more as a whole: ctest runs every case in a process
# of its own, so a case that depends on what another left in the process
# (a cached value, process-wide state, the binary's own size) passes there
# and fails here. The binaries run side by side, each bounded in time.
whole_logs="$build/whole-binaries"
rm -rf "$whole_logs"
mkdir -p "$whole_logs"
if ! find "$build" -maxdepth 1 -type f -name '*_tests' -perm -u+x -print | sort |
  xargs -P "$jobs" -I{} sh -c '
    log="$2/$(basename "$1").log"
    if ! (cd "$3" && timeout 1800 "$1") >"$log" 2>&1; then
      echo "== $(basename "$1") failed when run whole (all of $log):"
      grep -E "^\[  FAILED  \]|Failure" "$log" | head -n 40
      tail -n 20 "$log"
      exit 1
    fi' _ {} "$whole_logs" "$build"; then
  echo "a test binary failed when run whole" >&2
  exit 1
fi

# The threaded modules' tests once more under ThreadSanitizer. This tree is
# built whole with clang, so that clang's warnings are errors too.
# "app" is the program bundle itself, built with ThreadSanitizer and run
# under Xvfb: the UI, Bootstrapper, Analytics and URL threads of a real start.
tsan_modules=(core log archive streaming analytics diagnostics ui agent app)
tsan_build="${build}-tsan"
CC=clang CXX=clang++ cmake -S "$root" -B "$tsan_build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHCY_SANITIZE=thread \
  -DHCY_WERROR=ON
cmake --build "$tsan_build" -j "$jobs"
tsan_options="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt"
TSAN_OPTIONS="$tsan_options" \
  ctest --test-dir "$tsan_build" -j "$jobs" --output-on-failure --no-tests=error \
  -L "^($(IFS='|'; echo "${tsan_modules[*]}"))\$"
# The bootstrapper's threads: the Bootstrap object and its state machine on
# their thread, the patch-service queries, the streamed update roads and the
# agent driver against the fake agent (its crash set-up tests fork children
# that start threads, which ThreadSanitizer does not support).
TSAN_OPTIONS="$tsan_options" \
  ctest --test-dir "$tsan_build" -j "$jobs" --output-on-failure --no-tests=error \
  -L '^bootstrapper$' -R '^(BootstrapTransitions|BootstrapRestart|ExceptionPolicy|VersionerTest|ExtractorTest|EntryReaderTest|PackageDigestTest|UpdateHandlerRoad|UpdateDecisions|UpdateRoads|VlqSetupArchiveReader|BootstrapOwnerTest|BootstrapAgentCheck|AgentUnreachedRun|DriverTest|DriverStartTest|DriverQuitTest)\.'

# A short run of every fuzz target (clang and libFuzzer).
"$root/scripts/fuzz-smoke.sh"
