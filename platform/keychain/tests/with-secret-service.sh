#!/usr/bin/env bash
# Runs a command against a private Secret Service: its own session bus, its own HOME and XDG folders,
# and a gnome-keyring daemon whose login keyring is created and unlocked with a test password.
# Everything started here is stopped here; the temporary folder is removed.
set -euo pipefail

if [ -z "${PARLUNE_SECRET_SERVICE_INNER:-}" ]; then
  for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
    command -v "$tool" >/dev/null || { echo "with-secret-service: $tool is not installed" >&2; exit 1; }
  done
  exec env PARLUNE_SECRET_SERVICE_INNER=1 dbus-run-session -- "$0" "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/parlune-secret-service.XXXXXX")
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime" XDG_DOCUMENTS_DIR="$scratch/documents"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset OPENAI_API_KEY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

printf '%s' 'parlune-test-password' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$scratch/daemon.log" 2>&1 &
daemon=$!

for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  if ! kill -0 "$daemon" 2>/dev/null; then
    echo "with-secret-service: the keyring daemon exited" >&2
    cat "$scratch/daemon.log" >&2
    exit 1
  fi
  sleep 0.05
done

export PARLUNE_TEST_SCRATCH="$scratch" PARLUNE_TEST_KEYRING_PID="$daemon"
"$@"
