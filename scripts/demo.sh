#!/usr/bin/env bash
# One run of Cardhaven Setup on this machine against a local platform of
# stand-ins (tools/standins/README.md), in a real window when a display is
# there, under Xvfb otherwise.
#
#   ./scripts/demo.sh             the setup road: version check, agent
#                                 download, authentication and extraction,
#                                 agent start, client install with its form,
#                                 progress, client launch
#   ./scripts/demo.sh selfupdate  the same road after an older setup has
#                                 updated itself to a newer build (the same
#                                 program built as a higher build) and
#                                 restarted into it
#   sudo ./scripts/demo.sh grant USER   installs the demo's setup for USER's
#                                 run (root's copy in /opt/cardhaven-demo,
#                                 the shared folder, made on the first grant
#                                 and kept with the tree in it by later ones)
#                                 and the setup's polkit action with a rule
#                                 granting it to USER; while it is
#                                 installed, root's runs and every granted
#                                 user's share the platform tree there
#   sudo ./scripts/demo.sh revoke USER  removes all of that again
#
# What it needs: the setup road makes changes for every user of the
# machine, so a setup started by an ordinary user restarts itself with
# administrator rights through pkexec, which asks polkit for the setup's
# own action. Run the demo as root (sudo ./scripts/demo.sh), or as an
# ordinary user once root has run "grant" for that user, on a machine
# where the system bus and polkitd run (README.md, "Run it"). It says what
# it found, or what is missing, and stops before it builds anything when
# something is.
#
# Installs what is missing (scripts/install-deps.sh), builds into
# build/demo, makes a temporary folder with the local platform and a copy
# of the program bundle whose Info.plist points every setting there, and
# starts the program. Under Xvfb it answers the install form as a user
# would (a click on its Start button), keeps one screenshot of every screen
# passed, and ends when the program exits or after DEMO_SECONDS (default
# 90). It follows the run through every copy the program restarts into
# (scripts/track-run.py), says how the run ended, where the logs and
# screenshots are, and stops every process it started (the fake agent that
# the program started too) when the run ends or on Ctrl-C. Its own exit
# status says how the run ended:
#   0    the road finished: the client was started
#   1    the run ended on an error screen
#   3    the program was closed before the client was started (the user quit)
#   124  the program still ran after DEMO_SECONDS and the demo stopped it
#   2    the demo could not run (usage, rights); any other: the status of the
#        copy that ended last (128 + the signal that ended it)
#
# Environment: DEMO_BUILD (an existing build folder to use), DEMO_JOBS
# (parallel build jobs), DEMO_SECONDS, DEMO_CONTENT_RATE (bytes a second
# each content-server connection sends; 0: full speed), DEMO_PAYLOAD
# (files,bytes of the generated content the agent package carries besides
# the agent, default 1000,24000000, so that the download takes its time;
# 0 for none), DEMO_PLATFORM_OPTIONS (more options of standin_platform,
# e.g. --first-content-dead), DEMO_PATCH_PORT (the port of the patch
# service that "grant" writes into root's copy, default 11190: an elevated
# run takes no --patchurl). The folder stays for inspection.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODE="${1:-run}"
BUILD="${DEMO_BUILD:-${ROOT}/build/demo}"
SECONDS_TO_RUN="${DEMO_SECONDS:-90}"

case "$MODE" in
  run|selfupdate|grant|revoke) ;;
  *) echo "usage: $0 [run|selfupdate] | sudo $0 grant|revoke USER" >&2; exit 2 ;;
esac

# --- what it needs, before anything is built -----------------------------
# As root the elevation is the stand-in helper, which runs the program in
# place as a granted pkexec does. An ordinary user's setup restarts itself
# through the real pkexec, which asks polkit for the setup's own action
# (scripts/polkit-grant.sh). pkexec grants only the program the action
# names, root's copy that "grant" installs, so that copy is the program
# the user runs; its settings are fixed at "grant" (the report intake and
# the pixel point where nothing listens, so that road sends them nothing).
INSTALLED="/opt/cardhaven-demo/Cardhaven Setup.app"
INSTALLED_SHARED="/var/tmp/cardhaven-demo-shared"
INSTALLED_PATCH_PORT="${DEMO_PATCH_PORT:-11190}"
ACTION_ID="net.halcyra.cardhaven.setup"
POLKITD="/usr/lib/polkit-1/polkitd"
ELEVATION_HELPER=""
has_display() { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }
# The platform's error reporter (the stand-in bundle program, which exits
# at once) inside the program's bundle, where a run looks for it first, as
# an installation has it: the run has the crash handler, so a first SIGTERM
# is let pass while the program runs on, and a crash leaves its report in
# "Errors" beside the bundle.
add_error_reporter() {
  local reporter="$1/Contents/MacOS/Valdrex Error.app"
  mkdir -p "$reporter/Contents/MacOS"
  cp "$BUILD/tools/standins/standin_app" "$reporter/Contents/MacOS/Valdrex Error"
  cat >"$reporter/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Valdrex Error</string>
	<key>CFBundleIdentifier</key>
	<string>com.valdrex.error</string>
	<key>CFBundleName</key>
	<string>Valdrex Error</string>
</dict>
</plist>
PLIST
}

case "$MODE" in
  grant|revoke)
    [ "$(id -u)" -eq 0 ] || { echo "demo: $MODE runs as root: sudo $0 $MODE ${2:-USER}" >&2; exit 2; }
    [ -n "${2:-}" ] || { echo "usage: $0 $MODE USER" >&2; exit 2; }
    if [ "$MODE" = revoke ]; then
      "${ROOT}/scripts/polkit-grant.sh" remove "$2"
      "${ROOT}/scripts/polkit-grant.sh" remove
      rm -rf "$(dirname "$INSTALLED")" "$INSTALLED_SHARED"
      echo "demo: removed the demo's setup, its shared folder, the polkit action and ${2}'s rule"
      exit 0
    fi
    "${ROOT}/scripts/install-deps.sh"
    [ -d "$BUILD/Cardhaven Setup.app" ] && [ -x "$BUILD/tools/standins/standin_package_key" ] &&
      [ -x "$BUILD/tools/standins/standin_app" ] || {
      [ -f "$BUILD/CMakeCache.txt" ] ||
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHCY_BUILD_BENCH=OFF >/dev/null
      cmake --build "$BUILD" -j"${DEMO_JOBS:-$(nproc)}" --target cardhaven_setup standin_package_key standin_app; }
    rm -rf "$(dirname "$INSTALLED")"
    mkdir -p "$(dirname "$INSTALLED")"
    cp -a "$BUILD/Cardhaven Setup.app" "$INSTALLED"
    add_error_reporter "$INSTALLED"
    python3 - "$INSTALLED/Contents/Info.plist" "$INSTALLED_SHARED" \
      "$("$BUILD/tools/standins/standin_package_key" public)" "$INSTALLED_PATCH_PORT" <<'PY'
import sys
path, shared, key, port = sys.argv[1:5]
settings = {"AnalyticsAccount": "UA-00000000-1", "AnalyticsSiteDomain": "demo.test",
            "RedirectServiceHost": "127.0.0.1", "SharedUserDataFolder": shared,
            "ElevationHelper": "pkexec", "PatchServiceHost": "127.0.0.1", "PatchServicePort": port,
            "ReportIntakeHost": "127.0.0.1", "ReportIntakePort": "9", "AnalyticsHost": "127.0.0.1:9",
            "PackageVerificationKey": key}
text = open(path).read()
at = text.rfind("</dict>")
keys = "".join("\t<key>%s</key>\n\t<string>%s</string>\n" % item for item in settings.items())
open(path, "w").write(text[:at] + keys + text[at:])
PY
    chown -R root:root "$(dirname "$INSTALLED")"
    chmod -R go-w "$(dirname "$INSTALLED")"
    chmod 0755 "$(dirname "$INSTALLED")"
    # The shared folder and the platform tree in it stay: what root's runs
    # and the users granted before installed is theirs to keep, and a
    # grant for one more user only lets that user in. Only what is not
    # root's own folder there (a link, another user's) is made anew.
    shared_kept=""
    if [ ! -L "$INSTALLED_SHARED" ] && [ -d "$INSTALLED_SHARED" ] &&
       [ "$(stat -c %u "$INSTALLED_SHARED")" = 0 ]; then
      chmod 1777 "$INSTALLED_SHARED"
      shared_kept=1
    else
      rm -rf "$INSTALLED_SHARED"
      mkdir -m 1777 "$INSTALLED_SHARED"
    fi
    "${ROOT}/scripts/polkit-grant.sh" install "$INSTALLED/Contents/MacOS/Cardhaven Setup" "$2"
    echo "demo: installed the demo's setup for ${2} in ${INSTALLED}; run ./scripts/demo.sh as ${2} now"
    if [ -n "$shared_kept" ]; then
      echo "      (its runs share the platform tree in ${INSTALLED_SHARED}, kept as root's and the users'"
      echo "      runs left it; users of no common group each ask for the rights after the other's run)"
    else
      echo "      (its runs share the platform tree in ${INSTALLED_SHARED}; revoke when done)"
    fi
    exit 0
    ;;
esac

if [ "$(id -u)" -eq 0 ]; then
  echo "demo: running as root: the setup needs no other rights"
else
  # The system bus, then polkitd on it: with systemd its units start them;
  # without, they are started by hand (README.md, "Run it").
  if [ -d /run/systemd/system ]; then
    start_bus="sudo systemctl start dbus"; start_polkit="sudo systemctl start polkit"
  else
    start_bus="sudo dbus-daemon --system --fork"; start_polkit="sudo ${POLKITD} --no-debug &"
  fi
  bus_answers() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1
  }
  polkit_answers() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
  }
  missing=""
  if ! command -v pkexec >/dev/null 2>&1 || [ ! -x "$POLKITD" ] || ! command -v dbus-send >/dev/null 2>&1; then
    missing="pkexec, polkitd or the system bus is not installed (sudo ./scripts/install-deps.sh)"
  elif ! bus_answers; then
    missing="no system bus runs (start it: ${start_bus}; then polkitd: ${start_polkit})"
  elif ! polkit_answers; then
    missing="no polkit daemon runs on the system bus (start it: ${start_polkit})"
  elif [ ! -x "$INSTALLED/Contents/MacOS/Cardhaven Setup" ] || [ ! -f "/usr/share/polkit-1/actions/${ACTION_ID}.policy" ] ||
       [ ! -d "$INSTALLED_SHARED" ]; then
    missing="the demo's setup and its polkit action are not installed (sudo $0 grant $(id -un))"
  else
    # 0: granted outright, 2: polkit asks (an administrator's password in
    # a desktop session's dialog), 1: refused.
    polkit=0
    pkcheck --action-id "$ACTION_ID" --process $$ >/dev/null 2>&1 || polkit=$?
    case "$polkit" in
      0) ;;
      2) has_display || missing="polkit asks for a password, which no dialog can take without a display (sudo $0 grant $(id -un) installs a rule that grants it)" ;;
      *) missing="polkit refuses $(id -un) the setup's action ${ACTION_ID} (sudo $0 grant $(id -un))" ;;
    esac
  fi
  if [ -n "$missing" ]; then
    cat >&2 <<MSG
demo: the setup road needs administrator rights: a setup started by an ordinary
      user restarts itself through pkexec, which cannot work here:
      ${missing}.
      Run the demo as root instead:

          sudo $0 ${MODE}

      or set up polkit as README.md ("Run it") says.
MSG
    exit 2
  fi
  ELEVATION_HELPER="$(command -v pkexec)"
  echo "demo: running as $(id -un): the setup restarts itself with administrator rights through pkexec"
  echo "      (polkit action ${ACTION_ID}, the setup in ${INSTALLED})"
fi

# --- what is missing, and the build --------------------------------------
"${ROOT}/scripts/install-deps.sh"
[ -f "$BUILD/CMakeCache.txt" ] ||
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHCY_BUILD_BENCH=OFF >/dev/null
TARGETS=(cardhaven_setup standin_platform standin_elevate standin_app)
# The newer setup of the self-update: the same program built as a higher build.
[ "$MODE" = selfupdate ] && TARGETS+=(cardhaven_setup_newer)
cmake --build "$BUILD" -j"${DEMO_JOBS:-$(nproc)}" --target "${TARGETS[@]}"

WORK="$(mktemp -d /tmp/cardhaven-demo.XXXXXX)"
# The shared user-data folder. An ordinary user's elevated copy restarts
# into the newer setup with root's rights only from folders root alone
# controls up to "/", so it lies beside the demo folder, in /var/tmp, made
# sticky as the program makes it (the elevated copy takes it over for root).
# For an ordinary user it is the one "grant" made for root's copy of the setup.
# Root's runs use it too once a grant is installed, so that root's runs and
# the users' meet one platform tree, one after another, as on a real
# machine; without a grant root's run has a fresh one of its own.
if [ "$(id -u)" -ne 0 ] || { [ -d "$INSTALLED_SHARED" ] && [ -x "$INSTALLED/Contents/MacOS/Cardhaven Setup" ]; }; then
  SHARED="$INSTALLED_SHARED"
else
  SHARED="$WORK/Shared"
fi
PIDS=()
XVFB=""

# The run: the program started here and every copy it restarts into (the
# elevated copy, the newer setup after a self-update), each a setup program
# of the demo folder or the shared folder, or the installed copy an
# ordinary user's grant names. The first copy ends once it has
# handed the run over, so the run is followed by its tracker, which every
# copy whose parent ended becomes a child of; it writes how each copy ended
# to RUN_STATUS, and "done <status>" when none runs any more.
TRACKER=""
RUN_STATUS="$WORK/run.status"
STOPPED=""
# Debian's python3 (scripts/install-deps.sh), run in place: the tracker's
# pid is the one to stop, which a wrapper such as a pyenv shim is not.
start_run() {
  : >"$WORK/run.start"
  /usr/bin/python3 "$ROOT/scripts/track-run.py" "$RUN_STATUS" \
    "$WORK/*/Contents/MacOS/Cardhaven Setup" "$SHARED/*/Contents/MacOS/Cardhaven Setup" \
    "$APP/Contents/MacOS/Cardhaven Setup" \
    -- "$APP/Contents/MacOS/Cardhaven Setup" "${ARGS[@]}" &
  TRACKER=$!
}
run_goes_on() { [ -n "$TRACKER" ] && ! grep -q '^done ' "$RUN_STATUS" 2>/dev/null; }
# The status of the copy that ended last (1 when the tracker could not tell).
run_code() {
  local code
  code="$(sed -n 's/^done //p' "$RUN_STATUS" 2>/dev/null)"
  echo "${code:-1}"
}
# Stops every copy of the run (SIGTERM, then SIGKILL), waiting at most 15 s:
# copies that root runs for an ordinary user are out of the demo's reach.
stop_run() {
  run_goes_on || return 0
  kill -TERM "$TRACKER" 2>/dev/null || true
  local until=$((SECONDS + 15))
  while run_goes_on && [ "$SECONDS" -lt "$until" ]; do sleep 0.2; done
  if run_goes_on; then
    echo "demo: copies of the program that root runs still run; end them as root" >&2
    kill -KILL "$TRACKER" 2>/dev/null || true
  fi
  wait "$TRACKER" 2>/dev/null || true
}

# The pids of the run's copies, in the order they came (the tracker's
# "started" and "copy" lines).
run_pids() { sed -n 's/^\(started\|copy\) \([0-9]*\)$/\2/p' "$RUN_STATUS" 2>/dev/null; }
# The logs of the run's own copies, oldest first: each log names the
# process that writes it ("Process id: N"), so that a copy started beside
# the run is never taken for this run's; an earlier run's log was last
# written before this run started.
run_logs() {
  local pids
  pids="$(run_pids | paste -sd'|')"
  [ -n "$pids" ] || return 0
  find "$SHARED" -name 'halcyra-setup*.log' -newer "$WORK/run.start" -print0 2>/dev/null | sort -z |
    xargs -0 -r grep -lE "\} Process id: (${pids})\$" 2>/dev/null || true
}

# The fake agent the program started, by the pid it wrote.
agent_pid() {
  [ -n "${AGENT_PID_FILE:-}" ] && [ -f "$AGENT_PID_FILE" ] || return 0
  local pid
  pid="$(tr -dc 0-9 <"$AGENT_PID_FILE")"
  [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$SHARED/Halcyra/Agent/Agent.app/Contents/MacOS/Agent" ] &&
    echo "$pid"
  return 0
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  stop_run
  for pid in $(agent_pid); do kill -TERM "$pid" 2>/dev/null || true; done
  # Newest first: the platform (which writes its logs now), then Xvfb.
  for (( i=${#PIDS[@]}-1; i>=0; i-- )); do
    kill -TERM "${PIDS[$i]}" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo
  echo "demo: folder          ${WORK}"
  [ "$SHARED" = "$WORK/Shared" ] || echo "demo: shared folder   ${SHARED}"
  echo "demo: program logs    $(run_logs | tr '\n' ' ')"
  if [ -d "$(dirname "$APP")/Errors" ]; then
    echo "demo: crash reports   $(find "$(dirname "$APP")/Errors" -type f 2>/dev/null | sort | tr '\n' ' ')"
  fi
  echo "demo: platform logs   ${WORK}/platform/logs/ (patch, content-1, content-2, intake, pixel,"
  echo "                      agent-requests, agent-runs, client-runs)"
  if [ -d "$WORK/screens" ]; then
    echo "demo: screenshots     ${WORK}/screens/"
    ls "$WORK/screens" | sed 's/^/                        /'
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the program bundle and the local platform ----------------------------
mkdir -p "$WORK/platform" "$SHARED"
# The elevation helper runs the program in place, as pkexec does once granted.
cp "$BUILD/tools/standins/standin_elevate" "$WORK/standin-elevate"
printf 'record=%s\nmode=grant\n' "$WORK/elevations.runs" >"$WORK/standin-elevate.conf"

# An ordinary user runs root's copy that "grant" installed, the program the
# polkit action names; root runs a copy of its own.
if [ "$(id -u)" -eq 0 ]; then
  APP="$WORK/Cardhaven Setup.app"
  cp -a "$BUILD/Cardhaven Setup.app" "$APP"
  add_error_reporter "$APP"
else
  APP="$INSTALLED"
fi
add_settings() {
  local plist="$1" keys="" key value
  shift
  while [ $# -gt 1 ]; do
    key="$1"; value="$2"; shift 2
    keys+="$(printf '\t<key>%s</key>\n\t<string>%s</string>' "$key" "$value")"$'\n'
  done
  python3 - "$plist" "$keys" <<'PY'
import sys
path, keys = sys.argv[1], sys.argv[2]
text = open(path).read()
at = text.rfind("</dict>")
open(path, "w").write(text[:at] + keys + text[at:])
PY
}
# The settings that do not depend on the platform's ports; the newer setup
# of the self-update road gets them too (the platform adds the others).
COMMON_SETTINGS=(AnalyticsAccount UA-00000000-1 AnalyticsSiteDomain demo.test RedirectServiceHost 127.0.0.1
                 SharedUserDataFolder "$SHARED")
[ "$(id -u)" -ne 0 ] ||
  add_settings "$APP/Contents/Info.plist" "${COMMON_SETTINGS[@]}" ElevationHelper "${ELEVATION_HELPER:-$WORK/standin-elevate}"
if [ "$MODE" = selfupdate ]; then
  NEWER="$WORK/newer/Cardhaven Setup.app"
  mkdir -p "$WORK/newer"
  cp -a "$BUILD/newer/Cardhaven Setup.app" "$NEWER"
  # In the granted shared folder the newer setup outlives this run: the
  # users' later runs start it, so it names the grant's helper.
  NEWER_HELPER="${ELEVATION_HELPER:-$WORK/standin-elevate}"
  [ "$SHARED" != "$INSTALLED_SHARED" ] || NEWER_HELPER="$(command -v pkexec || echo pkexec)"
  add_error_reporter "$NEWER"
  add_settings "$NEWER/Contents/Info.plist" "${COMMON_SETTINGS[@]}" ElevationHelper "$NEWER_HELPER"
fi

# The content servers send at DEMO_CONTENT_RATE bytes a second (default
# 2 MB/s, 0 for full speed), so that the download screens stay long enough
# to be seen.
PLATFORM_ARGS=("$WORK/platform")
[ "${DEMO_CONTENT_RATE:-2000000}" != 0 ] && PLATFORM_ARGS+=(--content-rate "${DEMO_CONTENT_RATE:-2000000}")
# Content beside the agent in its package, so that the download and
# extraction screens last long enough to be seen.
[ "${DEMO_PAYLOAD:-1000,24000000}" != 0 ] && PLATFORM_ARGS+=(--agent-payload "${DEMO_PAYLOAD:-1000,24000000}")
[ "$MODE" = selfupdate ] && PLATFORM_ARGS+=(--selfupdate --program "$NEWER")
# The elevated copy finds the patch service by its settings alone: root's
# copy names the port "grant" gave it. Root's runs in the granted shared
# folder serve it there too: the newer setup a self-update leaves in the
# tree names this platform's patch service, and later runs start it
# without a --patchurl.
if [ "$SHARED" = "$INSTALLED_SHARED" ]; then
  PATCH_PORT_SETTING="$(sed -n '/<key>PatchServicePort<\/key>/{n;s/.*<string>\([0-9]*\)<\/string>.*/\1/p;}' "$INSTALLED/Contents/Info.plist")"
  [ -n "$PATCH_PORT_SETTING" ] || {
    echo "demo: root's copy names no patch-service port; grant again (sudo $0 grant $(id -un))" >&2; exit 2; }
  PLATFORM_ARGS+=(--patch-port "$PATCH_PORT_SETTING")
fi
# A tree an earlier run left holds the agent of that run's platform, whose
# scenario names that platform's client and records: this platform packs
# and announces the next build, so that the run installs an agent of its own.
TREE_AGENT_BUILD="$(sed -n '/CFBundleVersion/{n;s/.*<string>[0-9]*\.[0-9]*\.[0-9]*\.\([0-9]*\)<.*/\1/p;}' \
  "$SHARED/Halcyra/Agent/Agent.app/Contents/Info.plist" 2>/dev/null || true)"
[ -z "$TREE_AGENT_BUILD" ] || PLATFORM_ARGS+=(--agent-build "$((TREE_AGENT_BUILD + 1))")
# shellcheck disable=SC2206
PLATFORM_ARGS+=(${DEMO_PLATFORM_OPTIONS:-})
"$BUILD/tools/standins/standin_platform" "${PLATFORM_ARGS[@]}" >"$WORK/platform/stdout.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 300); do
  [ -f "$WORK/platform/platform.env" ] && break
  kill -0 "${PIDS[-1]}" 2>/dev/null || break
  sleep 0.1
done
[ -f "$WORK/platform/platform.env" ] || {
  echo "demo: the local platform did not start:" >&2; cat "$WORK/platform/stdout.log" >&2; exit 1; }
# shellcheck disable=SC1091
. "$WORK/platform/platform.env"

[ "$(id -u)" -ne 0 ] || add_settings "$APP/Contents/Info.plist" \
  ReportIntakeHost 127.0.0.1 ReportIntakePort "$INTAKE_PORT" ReportIntakePath "$INTAKE_PATH" \
  AnalyticsHost "$PIXEL_HOST" PatchServiceHost 127.0.0.1 PatchServicePort "$PATCH_PORT" \
  PackageVerificationKey "$PACKAGE_VERIFICATION_KEY"
RUNNING_BUILD="$(sed -n '/CFBundleVersion/{n;s/.*<string>[0-9]*\.[0-9]*\.[0-9]*\.\([0-9]*\)<.*/\1/p;}' "$APP/Contents/Info.plist")"
if [ "$MODE" = selfupdate ]; then
  echo "demo: the patch service announces setup build ${SETUP_BUILD}; this setup is build ${RUNNING_BUILD}"
fi
# The platform folder is the shared user-data folder's "Halcyra", where the
# agent client looks for the agent too.
ARGS=("--patchurl=$PATCH_URL")

# A copy the program restarted into showed an error. The first copy has
# returned 0 by then: it ends once it has handed the run over.
restarted_copy_failed() {
  run_logs | tr '\n' '\0' | xargs -0 -r grep -q "Posting exception to controller"
}

# The end of the run: how it ended, from the status of the copy that ended
# last, whether the client was started and what the copies logged; sets
# DEMO_STATUS to the demo's exit status (see the top of this file).
report_end() {
  local code="$1" log
  if [ -n "$STOPPED" ]; then
    echo "demo: the program still ran after ${SECONDS_TO_RUN} s and was stopped; the road did not finish"
    DEMO_STATUS=124
  elif [ "$code" = 1 ] || { [ "$code" = 0 ] && restarted_copy_failed; }; then
    echo "demo: the program ended on an error (status ${code})"
    DEMO_STATUS=1
  elif [ "$code" = 0 ] && [ -s "$CLIENT_RUNS" ]; then
    echo "demo: the program exited with status 0 after it started the client (the road finished)"
    DEMO_STATUS=0
  elif [ "$code" = 0 ]; then
    echo "demo: the program was closed before it started the client (the user quit); the road did not finish"
    DEMO_STATUS=3
  else
    echo "demo: the program ended with status ${code}; the road did not finish"
    DEMO_STATUS="$code"
  fi
  while IFS= read -r log; do
    sed -n 's/.*\(Halcyra Setup [0-9.]* started\).*/demo:   \1/p' "$log"
    sed -n 's/.*Posting exception to controller: \(.*\)/demo:   ended on an error: \1/p' "$log"
  done < <(run_logs)
}

# --- a real window -----------------------------------------------------------
if has_display; then
  echo "demo: starting Cardhaven Setup on ${DISPLAY}; answer its form, or close its window to end"
  start_run
  wait "$TRACKER" || true
  report_end "$(run_code)"
  exit "$DEMO_STATUS"
fi

# --- Xvfb: screenshots and the user's click ------------------------------------
exec 3< <(exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>"$WORK/xvfb.log")
PIDS+=($!)
read -r -t 20 NUMBER <&3 || { echo "demo: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":${NUMBER}"
echo "demo: no display; running under Xvfb on ${DISPLAY} (at most ${SECONDS_TO_RUN} s)"
start_run >"$WORK/program-stdout.log" 2>&1
mkdir -p "$WORK/screens"

# The window of the run's newest copy that shows one (each names its
# process), never the window of a copy started beside the run.
window_id() {
  local pid window found=""
  for pid in $(run_pids); do
    window="$(xdotool search --all --onlyvisible --pid "$pid" --classname cardhaven-setup 2>/dev/null | tail -1)"
    [ -n "$window" ] && found="$window"
  done
  echo "$found"
}

# The changes of screen, of UI state and of progress zone (self-update,
# agent download, client install ...) the programs logged, oldest first.
screen_changes() {
  run_logs | tr '\n' '\0' | xargs -0 -r cat |
    sed -n 's/.*Active screen changed: \([a-z_]*\).*/\1/p; s/.*UI State changed to: UISTATE_\([A-Z_]*\).*/\1/p;
            s/.*Progress zone changed to: ZONE_\([A-Z_]*\).*/\1/p'
}

shoot() {
  local window
  window="$(window_id)"
  [ -n "$window" ] || return 1
  xwd -id "$window" -silent -display "$DISPLAY" -out "$WORK/screens/shot.xwd" 2>/dev/null || return 1
  python3 "$ROOT/scripts/xwd2png.py" "$WORK/screens/shot.xwd" "$1" || return 1
  rm -f "$WORK/screens/shot.xwd"
}

# The centre of a button of a screen, from its layout: button_at <screen> <id>.
button_at() {
  python3 - "$APP/Contents/Resources/screen.$1.json" "$2" <<'PY'
import json, sys
def find(node, wanted):
    if isinstance(node, dict):
        if node.get("id") == wanted:
            return node
        node = list(node.values())
    if isinstance(node, list):
        for value in node:
            found = find(value, wanted)
            if found:
                return found
    return None
button = find(json.load(open(sys.argv[1])), sys.argv[2])
x, y, w, h = button["bounds"]
print(x + w // 2, y + h // 2)
PY
}
START_AT="$(button_at splash install_button)"
CLOSE_AT="$(button_at error close_button)"

seen=0
shots=0
last=""
clicked=""
until=$((SECONDS + SECONDS_TO_RUN))
next_progress=$((SECONDS + 2))
name=""
while [ "$SECONDS" -lt "$until" ] && run_goes_on; do
  sleep 0.1
  mapfile -t changes < <(screen_changes)
  if [ "${#changes[@]}" -le "$seen" ]; then
    # The same screen a while: its progress, kept when it looks different.
    if [ -n "$name" ] && [ "$SECONDS" -ge "$next_progress" ] && [ "$shots" -lt 60 ]; then
      next_progress=$((SECONDS + 2))
      file="$WORK/screens/$(printf '%02d' $((shots + 1)))-${name}-progress.png"
      if shoot "$file"; then
        sum="$(md5sum <"$file" | cut -d' ' -f1)"
        if [ "$sum" = "$last" ]; then rm -f "$file"; else shots=$((shots + 1)); last="$sum"; fi
      fi
    fi
    continue
  fi
  seen=${#changes[@]}
  next_progress=$((SECONDS + 2))
  # Let the new screen draw itself, then keep it unless it looks the same.
  sleep 0.4
  name="${changes[$((seen - 1))],,}"
  file="$WORK/screens/$(printf '%02d' $((shots + 1)))-${name}.png"
  if shoot "$file"; then
    sum="$(md5sum <"$file" | cut -d' ' -f1)"
    if [ "$sum" = "$last" ]; then rm -f "$file"; else shots=$((shots + 1)); last="$sum"; fi
  fi
  # The install form: the user accepts the offered folder and starts.
  if [ -z "$clicked" ] && grep -qx "splash" < <(printf '%s\n' "${changes[@]}"); then
    window="$(window_id)"
    if [ -n "$window" ]; then
      read -r bx by <<<"$START_AT"
      echo "demo: answering the install form (Start, at ${bx},${by} of the window)"
      xdotool mousemove --window "$window" "$bx" "$by" click 1
      clicked=yes
    fi
  fi
  # An error screen: the user reads it and closes the program.
  if [ "$name" = error ]; then
    window="$(window_id)"
    if [ -n "$window" ]; then
      sleep 1
      read -r bx by <<<"$CLOSE_AT"
      echo "demo: the program shows an error; closing it (Close, at ${bx},${by} of the window)"
      xdotool mousemove --window "$window" "$bx" "$by" click 1
    fi
  fi
done
if run_goes_on; then
  echo "demo: the program still runs after ${SECONDS_TO_RUN} s; stopping it"
  STOPPED=yes
  stop_run
else
  wait "$TRACKER" || true
fi
if [ "$MODE" = selfupdate ]; then
  echo "demo: the older setup restarted into the newer one; their start-up lines:"
fi
report_end "$(run_code)"
if run_logs | tr '\n' '\0' | xargs -0 -r grep -q "Another instance of bootstrapper is running"; then
  echo "demo: another Cardhaven Setup runs on this machine; the program does not run beside it" >&2
fi
if [ -f "$CLIENT_RUNS" ]; then
  echo "demo: the fake client was started with:"
  sed -n 's/^arg /        /p' "$CLIENT_RUNS"
fi
exit "$DEMO_STATUS"
