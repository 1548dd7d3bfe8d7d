#!/usr/bin/env bash
# Runs the real application as a Wayland desktop session would: weston (its X11 backend on a private
# Xvfb, with Xwayland) as the compositor, PipeWire with wireplumber and pipewire-pulse as the sound
# server, a private session bus on which wayland-desktop.py presents a StatusNotifierWatcher (the tray
# host that Plasma's tray or GNOME's AppIndicator extension presents) and drives the application over
# AT-SPI. The default output is a null sink; speech played into it must come back as captions and a
# saved transcript, through the on-device recognizer (its model is a Debian package, no download).
# Only what this script started is stopped at the end.
# Usage: wayland-desktop.sh <python3 with pyatspi> <parlune binary> [screenshot folder]
# (PARLUNE_SCREENSHOT_DIR also names one: the screen while recording and over the History window.)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=$1 binary=$2 shots=${3:-${PARLUNE_SCREENSHOT_DIR:-}}
# A private session bus for the whole run. The services it starts (the accessibility bus) inherit its
# output, a file, so that none holds the test's pipe open, and their folders are the run's, as the
# accessibility bus reads its settings from memory, not from dconf.
if [ -z "${PARLUNE_DESKTOP_BUS:-}" ]; then
  bus=$(mktemp -d "${TMPDIR:-/tmp}/parlune-wayland-bus-XXXXXX")
  mkdir -p "$bus"/{config,data,cache,runtime} && chmod 700 "$bus/runtime"
  XDG_CONFIG_HOME="$bus/config" XDG_DATA_HOME="$bus/data" XDG_CACHE_HOME="$bus/cache" \
    XDG_RUNTIME_DIR="$bus/runtime" GSETTINGS_BACKEND=memory PARLUNE_DESKTOP_BUS=1 \
    dbus-run-session -- "$0" "$python" "$binary" "$shots" >"$bus/log" 2>&1
  status=$?
  grep -v -e '^dbus-daemon\[' -e 'SpiRegistry daemon' "$bus/log"
  rm -rf "$bus"
  exit $status
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/parlune-wayland-XXXXXX")
pids=()
cleanup() { # in the reverse order of their start
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "wayland-desktop: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
wait_until() { # seconds, command…
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

mkdir -p "$work"/{config,data,cache,state,documents,runtime}
chmod 700 "$work/runtime"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_STATE_HOME="$work/state" XDG_DOCUMENTS_DIR="$work/documents" XDG_RUNTIME_DIR="$work/runtime"
unset WAYLAND_DISPLAY DISPLAY QT_QPA_PLATFORM PULSE_SERVER
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=0 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1

# The screen weston draws into.
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/x-display.sh"
start_xvfb 1280x800 "$work" || fail "Xvfb did not start"
pids+=("$xvfb")
screen=$DISPLAY
unset DISPLAY

# weston with Xwayland, drawing in software; it starts Xwayland when the first X client connects. Its
# window manager's log says what it did with each X window, and with that log on weston 10 showed
# Parlune's X windows in every run (nine of nine on a busy machine); without it, in none of five.
DISPLAY=$screen weston --backend=x11-backend.so --use-pixman --width=1280 --height=800 --socket=wayland-parlune \
  --xwayland --idle-time=3600 --log="$work/weston.log" --logger-scopes=log,xwm-wm-x11 >/dev/null 2>&1 &
pids+=($!)
wait_until 20 test -S "$XDG_RUNTIME_DIR/wayland-parlune" || fail "weston did not start"
wait_until 20 grep -q 'xserver listening on display' "$work/weston.log" || fail "weston offers no Xwayland"
xwayland=$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$work/weston.log" | head -1)
# A person starts Parlune on a desktop that is up: Xwayland started (by a first X client) with weston's
# window manager on it, and the shell's wallpaper drawn where weston first shows black.
wait_until 30 env DISPLAY="$xwayland" xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null || fail "Xwayland did not start"
wait_until 30 grep -q 'created wm' "$work/weston.log" || fail "weston's X11 window manager did not start"
drawn() { import -display "$screen" -window root -crop 1x1+640+400 -depth 8 txt:- | grep -qv '#000000'; }
wait_until 30 drawn || fail "weston's shell drew no desktop"

# PipeWire, its session manager and its PulseAudio server, all in the private runtime folder.
pipewire >"$work/pipewire.log" 2>&1 &
pids+=($!)
wait_until 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "PipeWire did not start"
wireplumber >"$work/wireplumber.log" 2>&1 &
pids+=($!)
pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
pids+=($!)
# No PulseAudio client before its socket exists: a client that finds no server makes the runtime
# folder's pulse/ for itself, and pipewire-pulse, starting at that moment, then fails on it.
wait_until 10 test -S "$XDG_RUNTIME_DIR/pulse/native" || fail "pipewire-pulse did not start"
wait_until 10 pactl info >/dev/null || fail "pipewire-pulse does not answer"
pactl load-module module-null-sink sink_name=parlune_speakers >/dev/null || fail "no null sink"
wait_until 10 pactl set-default-sink parlune_speakers || fail "the null sink is not the default output"

# Parlune starts as after its guide was dismissed, on the on-device recognizer: the tray icon alone.
printf '%s\n' '{"parlunePreferencesMigrationV1Completed": true, "showQuickStartOnLaunch": false, "transcriptionEngine": "appleSpeech", "sourceLanguage": "en"}' \
  >"$XDG_CONFIG_HOME/com.parlune.app.json"
espeak-ng -v en-us -s 150 -w "$work/speech.wav" \
  "the weather will be warm and sunny tomorrow. please send me the report before the meeting." \
  >/dev/null 2>&1 || fail "espeak-ng made no speech"

WAYLAND_DISPLAY=wayland-parlune DISPLAY=$xwayland PARLUNE_SCREEN=$screen PARLUNE_SHOTS=$shots \
  "$python" "$here/wayland-desktop.py" "$binary" "$work" >"$work/driver.log" 2>&1
status=$?
cat "$work/driver.log"
[ "$status" -eq 0 ] || fail "the desktop run failed"
