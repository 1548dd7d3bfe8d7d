#!/usr/bin/env bash
# Starts the application as a user would, on the offscreen platform or on a private virtual X
# display (where there is no tray, so the menu-bar window opens as an ordinary window), lets it run,
# then asks it to quit with a signal: it must still be running before, exit 0 after, and print no
# warning of its windows meanwhile.
# Usage: start-application.sh <parlune binary> offscreen|xvfb <INT|TERM> [screenshot.png]
set -euo pipefail
binary=$1 platform=$2 signal=$3 screenshot=${4:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/parlune-start-XXXXXX")
xvfb=""
app=""
cleanup() {
  [ -n "$app" ] && kill -KILL "$app" 2>/dev/null || true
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
  xvfb)
    export QT_QPA_PLATFORM=xcb
    display=":$((200 + RANDOM % 300))"
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    export DISPLAY="$display"
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X${display#:}" ] && break
      sleep 0.1
    done
    ;;
  *) echo "start-application: unknown platform $platform" >&2; exit 2 ;;
esac

"$binary" >"$work/out.log" 2>"$work/err.log" &
app=$!
sleep 3
if ! kill -0 "$app" 2>/dev/null; then
  echo "start-application: the application ended by itself" >&2
  cat "$work/out.log" "$work/err.log" >&2
  exit 1
fi
if [ -n "$screenshot" ] && [ "$platform" = xvfb ]; then
  import -display "$DISPLAY" -window root "$screenshot"
  echo "start-application: screenshot $screenshot"
fi
kill -"$signal" "$app"
status=0
for _ in $(seq 100); do
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app" 2>/dev/null; then
  echo "start-application: still running 10 s after SIG$signal" >&2
  exit 1
fi
wait "$app" || status=$?
app=""
cat "$work/out.log"
# Qt's own note about a missing runtime folder is not ours; anything else on stderr is a warning.
warnings=$(grep -v 'XDG_RUNTIME_DIR' "$work/err.log" || true)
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
