#!/usr/bin/env bash
# Runs accessibility.py against parlune-demo with a private session bus (on which the accessibility
# bus and its registry start on demand) and a private X display with a window manager.
# Usage: accessibility-test.sh <python3 with pyatspi> <parlune-demo binary>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/parlune-a11y-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Preferences, data, caches and the buses' sockets of this run stay in its own folder; the
# accessibility bus reads its settings from memory, not from the user's dconf.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime" XDG_DOCUMENTS_DIR="$work/documents"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=0
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1

# The services the session bus starts inherit its output: a file, so none can hold the test's pipe.
dbus-run-session -- "$here/../../tests/on-x-desktop.sh" 1280x900 "$1" "$here/accessibility.py" "$2" \
  >"$work/log" 2>&1
status=$?
cat "$work/log"
exit $status
