#!/usr/bin/env bash
# One Parlune per desktop session. Over a private session bus on a private X desktop (openbox, no tray):
# with the first start's menu-bar window minimised, a second start brings that window back, says so on
# the console and exits 0 without making anything of its own; beside a tray (trayer), a second start
# opens the menu-bar popup. Without a session bus (as every test runs), two starts both run, and both
# quit on SIGTERM.
# Usage: single-instance.sh <parlune binary>
set -euo pipefail
binary=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
  echo "single-instance: $*" >&2
  for log in "$work"/*.out "$work"/*.err; do
    [ -s "$log" ] && { echo "--- ${log##*/}" >&2; cat "$log" >&2; }
  done
  exit 1
}
# Whether the process catches SIGTERM yet: before that a signal would just end it.
catches_term() {
  local mask
  mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (((0x$mask >> 14) & 1))
}
wait_until() { # tenths of a second, command…
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
quits_on_term() { # pid
  kill -TERM "$1"
  local status=0
  wait "$1" || status=$?
  [ "$status" -eq 0 ]
}

work=$(mktemp -d "${TMPDIR:-/tmp}/parlune-single-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# A command that fails outside a check still says where, with the starts' logs.
trap 'fail "line $LINENO: a command exited with $?"' ERR
# Preferences and data of these starts stay here; the guide stays closed.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime" XDG_DOCUMENTS_DIR="$work/documents"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
printf '%s\n' '{"parlunePreferencesMigrationV1Completed": true, "showQuickStartOnLaunch": false}' \
  >"$XDG_CONFIG_HOME/com.parlune.app.json"

if [ -z "${PARLUNE_SINGLE_INSTANCE_ON_BUS:-}" ]; then
  # No session bus: each start is its own.
  QT_QPA_PLATFORM=offscreen "$binary" >"$work/alone1.out" 2>"$work/alone1.err" &
  first=$!
  pids+=("$first")
  QT_QPA_PLATFORM=offscreen "$binary" >"$work/alone2.out" 2>"$work/alone2.err" &
  second=$!
  pids+=("$second")
  wait_until 300 catches_term "$first" || fail "the first start without a bus did not come up"
  wait_until 300 catches_term "$second" || fail "the second start without a bus did not come up"
  sleep 1
  { kill -0 "$first" 2>/dev/null && kill -0 "$second" 2>/dev/null; } || fail "without a bus, a start ended by itself"
  quits_on_term "$first" || fail "the first start without a bus did not quit cleanly"
  quits_on_term "$second" || fail "the second start without a bus did not quit cleanly"
  pids=()
  echo "single-instance: without a session bus both starts ran"
  rm -rf "$work"
  trap - EXIT
  exec env PARLUNE_SINGLE_INSTANCE_ON_BUS=1 dbus-run-session -- "$here/../../tests/on-x-desktop.sh" 1280x800 \
    "${BASH_SOURCE[0]}" "$binary"
fi

# On a private bus and X desktop.
# shellcheck source=SCRIPTDIR/../../testing/x-display.sh
source "$here/../../testing/x-display.sh"
shown() { [ -n "$(menu_bar_window)" ]; }
hidden() { [ -z "$(menu_bar_window)" ]; }
owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.parlune.app 2>/dev/null | grep -q 'boolean true'
}

"$binary" >"$work/first.out" 2>"$work/first.err" &
first=$!
pids+=("$first")
wait_until 300 owned || fail "the first start did not take com.parlune.app on the session bus"
wait_until 300 shown || fail "the first start showed no menu-bar window"
window=""
found_window() { window=$(menu_bar_window) && [ -n "$window" ]; }
wait_until 50 found_window || fail "the menu-bar window went away"
xdotool windowminimize "$window"
wait_until 50 hidden || fail "the menu-bar window could not be minimised"

status=0
timeout 30 "$binary" >"$work/second.out" 2>"$work/second.err" || status=$?
[ "$status" -eq 0 ] || fail "the second start exited with $status"
grep -q 'Parlune is already running: its menu-bar window was brought forward.' "$work/second.out" ||
  fail "the second start did not say it found the first"
[ "$(wc -l <"$work/second.out")" -eq 1 ] || fail "the second start did more than hand over"
wait_until 50 shown || fail "the second start did not bring the menu-bar window back"
same_window() { [ "$(menu_bar_window)" = "$window" ]; }
wait_until 50 same_window || fail "a second menu-bar window appeared"
grep -q 'Another start of Parlune asked for this one.' "$work/first.out" ||
  fail "the first start did not hear the second"
kill -0 "$first" 2>/dev/null || fail "the first start ended"
wait_until 300 catches_term "$first" || fail "the first start does not catch SIGTERM"
quits_on_term "$first" || fail "the first start did not quit cleanly"
pids=()
echo "single-instance: over a session bus the second start brought the first's window back and ended"

# Beside a system tray nothing opens at launch (the guide is off); a second start opens the menu-bar
# popup.
trayer --edge top --align right --widthtype pixel --width 120 --height 28 --transparent false >/dev/null 2>&1 &
pids+=("$!")
sleep 1
"$binary" >"$work/tray.out" 2>"$work/tray.err" &
first=$!
pids+=("$first")
wait_until 300 owned || fail "the start beside the tray did not take com.parlune.app"
wait_until 300 catches_term "$first" || fail "the start beside the tray does not catch SIGTERM"
hidden || fail "a window opened at launch beside the tray"
status=0
timeout 30 "$binary" >"$work/second.out" 2>"$work/second.err" || status=$?
[ "$status" -eq 0 ] || fail "the second start beside the tray exited with $status"
wait_until 50 shown || fail "the second start did not open the menu-bar popup beside the tray"
quits_on_term "$first" || fail "the start beside the tray did not quit cleanly"
echo "single-instance: beside a tray the second start opened the first's menu-bar popup"
