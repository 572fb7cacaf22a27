#!/usr/bin/env bash
# One run of Cardhaven Setup on this machine against a local platform of
# stand-ins (see tools/standins/README.md), in a real window when a display
# is there, under Xvfb with a screenshot every second otherwise.
#
#   ./scripts/demo.sh            the setup road
#   ./scripts/demo.sh selfupdate an older setup updating itself (pending)
#
# Installs what is missing (scripts/install-deps.sh), builds into
# build/demo, makes a temporary folder with the local platform and a copy
# of the program bundle whose Info.plist points every setting there, starts
# the program, prints where the logs and screenshots are, and stops every
# process it started when the program ends or on Ctrl-C.
#
# Environment: DEMO_BUILD (an existing build folder to use), DEMO_JOBS
# (parallel build jobs), DEMO_SECONDS (Xvfb mode: how long the program runs before
# its window is closed, default 15). The folder stays for inspection.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODE="${1:-run}"
BUILD="${DEMO_BUILD:-${ROOT}/build/demo}"
SECONDS_TO_RUN="${DEMO_SECONDS:-15}"

case "$MODE" in
  run) ;;
  selfupdate)
    echo "demo: the self-update road needs the update handler and signed setup packages made with tools/vlq;" >&2
    echo "demo: neither is part of this build yet." >&2
    exit 2 ;;
  *) echo "usage: $0 [run|selfupdate]" >&2; exit 2 ;;
esac

# --- what is missing, and the build --------------------------------------
"${ROOT}/scripts/install-deps.sh"
[ -f "$BUILD/CMakeCache.txt" ] ||
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHCY_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"${DEMO_JOBS:-$(nproc)}" --target cardhaven_setup standin_platform standin_elevate

WORK="$(mktemp -d /tmp/cardhaven-demo.XXXXXX)"
PIDS=()

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # Newest first: the program, then the screenshots, the platform, Xvfb.
  for (( i=${#PIDS[@]}-1; i>=0; i-- )); do
    kill -TERM "${PIDS[$i]}" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo
  echo "demo: folder          ${WORK}"
  echo "demo: program log     $(find "$WORK" -name 'halcyra-setup*.log' 2>/dev/null | head -1)"
  echo "demo: platform logs   ${WORK}/platform/logs/ (patch.log, content-1.log, content-2.log, intake.log, pixel.log)"
  [ -d "$WORK/screens" ] && echo "demo: screenshots     ${WORK}/screens/ ($(ls "$WORK/screens" | wc -l) files)"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sends the window the close request a window manager sends for its close
# button (WM_DELETE_WINDOW), so the program quits as a user makes it quit.
ask_to_close() {
  [ -n "$1" ] || return 1
  python3 - "$1" <<'PY'
import ctypes, ctypes.util, sys
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(1)
e = Event()
e.xclient.type = 33  # ClientMessage
e.xclient.window = int(sys.argv[1])
e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, int(sys.argv[1]), 0, 0, ctypes.byref(e))
x.XFlush(d)
x.XCloseDisplay(d)
PY
}

# --- the local platform ----------------------------------------------------
mkdir -p "$WORK/platform" "$WORK/Shared" "$WORK/Halcyra" "$WORK/Setup"
"$BUILD/tools/standins/standin_platform" "$WORK/platform" >"$WORK/platform/stdout.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -f "$WORK/platform/platform.env" ] && break; sleep 0.1; done
[ -f "$WORK/platform/platform.env" ] || { echo "demo: the local platform did not start" >&2; exit 1; }
# shellcheck disable=SC1091
. "$WORK/platform/platform.env"
# Pending (the update handler, Archive II and tools/vlq): the signed agent
# package with the fake agent and a fake client inside, and the newer
# signed setup package, written into $WORK/platform/content and announced
# through the patch service's records.

# The elevation helper runs the program in place, as pkexec does once granted.
cp "$BUILD/tools/standins/standin_elevate" "$WORK/standin-elevate"
printf 'record=%s\nmode=grant\n' "$WORK/elevations.runs" >"$WORK/standin-elevate.conf"

# --- the program bundle -----------------------------------------------------
APP="$WORK/Cardhaven Setup.app"
cp -a "$BUILD/Cardhaven Setup.app" "$APP"
settings() {
  local key value
  while [ $# -gt 1 ]; do
    key="$1"; value="$2"; shift 2
    printf '\t<key>%s</key>\n\t<string>%s</string>\n' "$key" "$value"
  done
}
SETTINGS="$(settings \
  ReportIntakeHost 127.0.0.1 ReportIntakePort "$INTAKE_PORT" ReportIntakePath "$INTAKE_PATH" \
  AnalyticsHost "$PIXEL_HOST" AnalyticsAccount UA-00000000-1 AnalyticsSiteDomain demo.test \
  PatchServiceHost 127.0.0.1 RedirectServiceHost 127.0.0.1 \
  SharedUserDataFolder "$WORK/Shared" ElevationHelper "$WORK/standin-elevate")"
python3 - "$APP/Contents/Info.plist" "$SETTINGS" <<'PY'
import sys
path, keys = sys.argv[1], sys.argv[2]
text = open(path).read()
at = text.rfind("</dict>")
open(path, "w").write(text[:at] + keys + "\n" + text[at:])
PY
ARGS=("--patchurl=$PATCH_URL" "--hcydir=$WORK/Halcyra" "--setupdir=$WORK/Setup")

# --- the window -------------------------------------------------------------
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "demo: starting Cardhaven Setup on ${DISPLAY}; close its window to end"
  "$APP/Contents/MacOS/Cardhaven Setup" "${ARGS[@]}" &
  PIDS+=($!)
  wait "${PIDS[-1]}" || true
  exit 0
fi

exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>"$WORK/xvfb.log")
PIDS+=($!)
read -r -t 20 NUMBER <&3 || { echo "demo: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":${NUMBER}"
echo "demo: no display; running under Xvfb on ${DISPLAY}, screenshots every second for ${SECONDS_TO_RUN} s"
"$APP/Contents/MacOS/Cardhaven Setup" "${ARGS[@]}" >"$WORK/program-stdout.log" 2>&1 &
PROGRAM=$!
PIDS+=("$PROGRAM")
mkdir -p "$WORK/screens"
last=""
for i in $(seq -w 1 "$SECONDS_TO_RUN"); do
  sleep 1
  kill -0 "$PROGRAM" 2>/dev/null || break
  window="$(xdotool search --classname cardhaven-setup 2>/dev/null | head -1)" || true
  if [ -n "$window" ]; then target=(-id "$window"); else target=(-root); fi
  xwd "${target[@]}" -silent -display "$DISPLAY" -out "$WORK/screens/shot.xwd" 2>/dev/null || continue
  python3 "$ROOT/scripts/xwd2png.py" "$WORK/screens/shot.xwd" "$WORK/screens/screen-$i.png" || continue
  rm -f "$WORK/screens/shot.xwd"
  # One file per screen passed: identical frames are dropped.
  sum="$(md5sum <"$WORK/screens/screen-$i.png" | cut -d' ' -f1)"
  if [ "$sum" = "$last" ]; then rm -f "$WORK/screens/screen-$i.png"; fi
  last="$sum"
done
rm -f "$WORK/screens/shot.xwd"
# Closing the window is the user's way out; the program then ends by itself.
if kill -0 "$PROGRAM" 2>/dev/null; then
  ask_to_close "$(xdotool search --classname cardhaven-setup 2>/dev/null | head -1)" || kill -TERM "$PROGRAM"
  for _ in $(seq 100); do kill -0 "$PROGRAM" 2>/dev/null || break; sleep 0.1; done
fi
wait "$PROGRAM" && code=0 || code=$?
echo "demo: the program exited with ${code}"
