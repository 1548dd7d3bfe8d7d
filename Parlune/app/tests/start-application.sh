#!/usr/bin/env bash
# Starts the application as a user would, on the offscreen platform or on a private virtual X
# display (where there is no tray, so the menu-bar window opens as an ordinary window), lets it run,
# then asks it to quit with a signal: it must still be running before, exit 0 after, and print no
# warning of its windows meanwhile. On "xvfb-tray" the display has a system tray (trayer along the
# top edge): nothing opens at launch with the guide turned off, and a click on the icon opens the
# menu-bar window as a popup just below it, inside the screen.
# Usage: start-application.sh <parlune binary> offscreen|xvfb|xvfb-tray <INT|TERM> [screenshot.png]
# PARLUNE_START_SECONDS (30) bounds the wait for the application to catch the signal, and
# PARLUNE_QUIT_SECONDS (10) the wait for its exit after it.
set -euo pipefail
binary=$1 platform=$2 signal=$3 screenshot=${4:-}

source "$(dirname "${BASH_SOURCE[0]}")/../../testing/x-display.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/parlune-start-XXXXXX")
xvfb=""
app=""
cleanup() {
  [ -n "$app" ] && kill -KILL "$app" 2>/dev/null || true
  [ -n "$tray" ] && kill "$tray" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Preferences, data and caches of this run stay in its own folder.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime" XDG_DOCUMENTS_DIR="$work/documents"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
# Preferences to start with, as the application stores them (for example to keep the guide closed).
[ -n "${PARLUNE_START_PREFERENCES:-}" ] && printf '%s\n' "$PARLUNE_START_PREFERENCES" >"$XDG_CONFIG_HOME/com.parlune.app.json"

case "$platform" in
  offscreen) export QT_QPA_PLATFORM=offscreen ;;
  xvfb | xvfb-tray)
    export QT_QPA_PLATFORM=xcb
    start_xvfb 1280x800 "$work" || { echo "start-application: Xvfb did not start" >&2; exit 1; }
    ;;
  *) echo "start-application: unknown platform $platform" >&2; exit 2 ;;
esac
tray=""
if [ "$platform" = xvfb-tray ]; then
  trayer --edge top --align right --widthtype pixel --width 120 --height 28 --transparent false \
    >/dev/null 2>&1 &
  tray=$!
  sleep 1
  PARLUNE_START_PREFERENCES='{"parlunePreferencesMigrationV1Completed": true, "showQuickStartOnLaunch": false}'
  printf '%s\n' "$PARLUNE_START_PREFERENCES" >"$XDG_CONFIG_HOME/com.parlune.app.json"
fi

"$binary" >"$work/out.log" 2>"$work/err.log" &
app=$!
# Signal numbers in the kernel's mask of caught signals; the quit signal counts once the application
# catches it (a sanitizer build takes a while to get there).
case "$signal" in INT) number=2 ;; TERM) number=15 ;; *) number=0 ;; esac
catches() { # pid
  local mask
  mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && (((0x$mask >> (number - 1)) & 1))
}
for _ in $(seq $((${PARLUNE_START_SECONDS:-30} * 10))); do
  catches "$app" && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
sleep 3
if ! kill -0 "$app" 2>/dev/null; then
  echo "start-application: the application ended by itself" >&2
  cat "$work/out.log" "$work/err.log" >&2
  exit 1
fi
if [ "$platform" = xvfb-tray ]; then
  if [ -n "$(menu_bar_window)" ]; then
    echo "start-application: a window opened at launch beside the tray" >&2
    exit 1
  fi
  # The only icon sits at the right end of the tray, which spans x 1160..1279, y 0..27. On a busy
  # machine the icon may not be docked yet when the application first catches signals: a click that
  # opened nothing within 5 s is given again, up to PARLUNE_START_SECONDS.
  window=""
  for _ in $(seq $(((${PARLUNE_START_SECONDS:-30} + 4) / 5))); do
    xdotool mousemove 1266 14 click 1
    for _ in $(seq 50); do
      window=$(menu_bar_window)
      [ -n "$window" ] && break 2
      sleep 0.1
    done
  done
  if [ -z "$window" ]; then
    echo "start-application: clicking the tray icon opened no menu-bar window" >&2
    exit 1
  fi
  eval "$(xdotool getwindowgeometry --shell "$window")"
  # shellcheck disable=SC2153 # X, Y, WIDTH, HEIGHT come from the eval above
  if [ "$Y" -lt 20 ] || [ "$Y" -gt 40 ] || [ $((X + WIDTH)) -gt 1280 ] || [ $((X + WIDTH)) -lt 1200 ]; then
    echo "start-application: the popup is at ${X},${Y} (${WIDTH}x${HEIGHT}), not below the icon" >&2
    exit 1
  fi
  echo "start-application: the tray icon opened the popup at ${X},${Y} (${WIDTH}x${HEIGHT})"
  sleep 1 # drawn, for the screenshot
fi
if [ -n "$screenshot" ] && [ "$platform" != offscreen ]; then
  import -display "$DISPLAY" -window root "$screenshot"
  echo "start-application: screenshot $screenshot"
fi
kill -"$signal" "$app"
status=0
quit_seconds=${PARLUNE_QUIT_SECONDS:-10}
for _ in $(seq $((quit_seconds * 10))); do
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app" 2>/dev/null; then
  echo "start-application: still running $quit_seconds s after SIG$signal" >&2
  exit 1
fi
wait "$app" || status=$?
app=""
cat "$work/out.log"
# Qt's own notes about a missing runtime folder, and the offscreen platform's about size limits it cannot
# pass on (printed whenever the menu-bar window's fixed height follows its content), are not ours;
# anything else on stderr is a warning.
warnings=$(grep -v -e 'XDG_RUNTIME_DIR' -e 'This plugin does not support propagateSizeHints()' "$work/err.log" || true)
if [ -n "$warnings" ]; then
  echo "start-application: warnings:" >&2
  echo "$warnings" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "start-application: exit status $status after SIG$signal" >&2
  exit 1
fi
echo "start-application: started on $platform and quit on SIG$signal"
