#!/usr/bin/env bash
# Installs the build into a temporary prefix, as the README says, and checks what landed there: the
# program, the desktop entry and the metainfo under the application id (each passing its validator),
# the icons at their sizes and the manual page; --help and --version answered without a display and an
# unknown option refused with the usage; and, on a private X desktop, every window of the installed
# program carrying the icon and the window class the desktop entry names.
# Usage: installed-application.sh <cmake> <build folder>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
app_id=com.parlune.app

fail() {
  echo "installed-application: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- ${log##*/}" >&2; cat "$log" >&2; }
  done
  exit 1
}

if [ -n "${PARLUNE_INSTALLED_PREFIX:-}" ]; then
  # On the private X desktop: the installed program with a first launch's preferences, so the guide
  # opens beside the menu-bar window.
  prefix=$PARLUNE_INSTALLED_PREFIX
  work=$(mktemp -d "${TMPDIR:-/tmp}/parlune-installed-x-XXXXXX")
  app=""
  trap '[ -n "$app" ] && kill -KILL "$app" 2>/dev/null; rm -rf "$work"' EXIT
  export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
  export XDG_RUNTIME_DIR="$work/runtime" XDG_DOCUMENTS_DIR="$work/documents"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  "$prefix/bin/parlune" >"$work/app.log" 2>&1 &
  app=$!
  windows=""
  for _ in $(seq 300); do
    windows=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null || true)
    [ "$(printf '%s\n' "$windows" | grep -c .)" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(printf '%s\n' "$windows" | grep -c .)" -ge 2 ] || fail "the menu-bar window and the guide did not both open"
  sleep 0.5 # the icon is set once the window is mapped
  class=$(sed -n 's/^StartupWMClass=//p' "$prefix/share/applications/$app_id.desktop")
  for window in $windows; do
    title=$(xdotool getwindowname "$window")
    xprop -id "$window" WM_CLASS | grep -qx "WM_CLASS(STRING) = \"parlune\", \"$class\"" ||
      fail "\"$title\" has $(xprop -id "$window" WM_CLASS), not the entry's class $class"
    icons=$(xprop -id "$window" _NET_WM_ICON)
    # Qt's X11 platform passes the sizes up to 128 px on to the window manager.
    for size in 48 128; do
      grep -q "Icon ($size x $size)" <<<"$icons" || fail "\"$title\" carries no $size px icon"
    done
    echo "installed-application: \"$title\" carries the icon and the class $class"
  done
  kill -TERM "$app"
  wait "$app" || fail "the installed program did not quit cleanly on SIGTERM"
  app=""
  exit 0
fi

cmake=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/parlune-installed-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed"

share=$prefix/share
for file in bin/parlune "share/applications/$app_id.desktop" "share/metainfo/$app_id.metainfo.xml" \
  "share/icons/hicolor/scalable/apps/$app_id.svg" share/man/man1/parlune.1; do
  [ -f "$prefix/$file" ] || fail "$file was not installed"
done
[ -x "$prefix/bin/parlune" ] || fail "bin/parlune is not executable"
for size in 48 128 256; do
  png="$share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  [ -f "$png" ] || fail "the $size px icon was not installed"
  [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || fail "the $size px icon is $(identify -format '%wx%h' "$png")"
done

# Errors, warnings and hints (two main categories would list the entry twice in a menu) all fail.
desktop-file-validate "$share/applications/$app_id.desktop" >"$work/desktop-file-validate.log" 2>&1 ||
  fail "desktop-file-validate failed"
if grep -qE ': (warning|error|hint):' "$work/desktop-file-validate.log"; then
  cat "$work/desktop-file-validate.log" >&2
  fail "the desktop entry is not clean"
fi
appstreamcli validate --no-net "$share/metainfo/$app_id.metainfo.xml" >"$work/appstreamcli.log" 2>&1 ||
  fail "appstreamcli validate failed"
grep -q "^<id>$app_id</id>\$" <(tr -d ' ' <"$share/metainfo/$app_id.metainfo.xml") || fail "the metainfo's id is not $app_id"
grep -qx "Icon=$app_id" "$share/applications/$app_id.desktop" || fail "the entry does not name the icon $app_id"
grep -qx "Exec=$prefix/bin/parlune" "$share/applications/$app_id.desktop" || fail "the entry does not start the installed program"

# --help and --version reach no display, bus or sound server: they work where none is.
no_desktop=(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus
  PULSE_SERVER=unix:/nonexistent/pulse)
help=$("${no_desktop[@]}" "$prefix/bin/parlune" --help 2>"$work/help.log") || fail "--help did not exit 0"
grep -q '^Usage: parlune \[options\]$' <<<"$help" || fail "--help printed: $help"
grep -q -- '-v, --version' <<<"$help" || fail "--help does not list --version"
version=$("${no_desktop[@]}" "$prefix/bin/parlune" --version 2>"$work/version.log") || fail "--version did not exit 0"
grep -qE '^Parlune [0-9]+\.[0-9]+\.[0-9]+$' <<<"$version" || fail "--version printed: $version"
status=0
"${no_desktop[@]}" "$prefix/bin/parlune" --bogus >"$work/bogus-out.log" 2>"$work/bogus.log" || status=$?
[ "$status" -eq 2 ] || fail "an unknown option exited with $status, not 2"
{ grep -q "Unknown option 'bogus'" "$work/bogus.log" && grep -q '^Usage: parlune' "$work/bogus.log"; } ||
  fail "an unknown option did not print why and the usage"
[ ! -s "$work/bogus-out.log" ] || fail "an unknown option printed on stdout"

# The manual page is the help and the version.
man_page="$share/man/man1/parlune.1"
grep -q "^\.TH PARLUNE \"1\"" "$man_page" || fail "the manual page has no title"
grep -q "${version#Parlune }" "$man_page" || fail "the manual page does not carry the version"
{ grep -q 'version' "$man_page" && grep -q 'already running' "$man_page"; } || fail "the manual page is not the help"

PARLUNE_INSTALLED_PREFIX=$prefix "$here/../../tests/on-x-desktop.sh" 1280x800 "${BASH_SOURCE[0]}" ||
  fail "the installed program's windows are not as the entry names them"
echo "installed-application: installed into a temporary prefix, valid, and its windows carry the icon"
