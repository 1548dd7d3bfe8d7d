#!/usr/bin/env bash
# Runs a test with HOME pointing at an empty private folder and fails when the test left anything there:
# caches (compiled QML, shaders) and settings of test runs belong in the build or temporary folders,
# never in the home of the user running them.
set -uo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/parlune-home-XXXXXX")
trap 'rm -rf "$home"' EXIT
# Nor do tests reach the user's session bus (and through it their keyring) or their API key; a test
# that needs a Secret Service runs its own private one (platform/keychain/tests/with-secret-service.sh).
unset OPENAI_API_KEY
HOME="$home" DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/parlune-test-no-session-bus" "$@"
status=$?
left=$(find "$home" -mindepth 1 -print -quit)
if [ -n "$left" ]; then
  echo "run-with-empty-home: the test wrote into HOME: ${left#"$home"/}" >&2
  find "$home" -mindepth 1 | sed "s|^$home/|  |" | head -20 >&2
  [ $status -eq 0 ] && status=1
fi
exit $status
