#!/usr/bin/env bash
# Runs a command on a private virtual X display of the given size with the openbox window manager, as a
# person's desktop would have one, then stops both. The command gets DISPLAY and QT_QPA_PLATFORM=xcb.
# Usage: on-x-desktop.sh <width>x<height> <command> [arguments…]
set -uo pipefail
size=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/parlune-x-XXXXXX")
xvfb="" wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../testing/x-display.sh"

# openbox on the display; fails when it does not name itself on the root window in 10 s.
start_openbox() {
  # openbox keeps its settings and log under the XDG folders: private ones, not the user's.
  XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    kill -0 "$wm" 2>/dev/null || break
    sleep 0.1
  done
  echo "on-x-desktop: openbox did not start on $DISPLAY" >&2
  cat "$work/openbox.log" "$work/xvfb.log" >&2
  return 1
}

# A desktop that does not come up is stopped and started once more, twice at most.
started=""
for _ in 1 2 3; do
  start_xvfb "$size" "$work" || { echo "on-x-desktop: Xvfb did not start" >&2; exit 1; }
  start_openbox && { started=yes; break; }
  kill "$wm" "$xvfb" 2>/dev/null
  wait 2>/dev/null
  wm="" xvfb=""
done
[ -n "$started" ] || exit 1

QT_QPA_PLATFORM=xcb "$@"
