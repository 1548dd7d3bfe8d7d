#!/usr/bin/env bash
# Builds the Debian package as `scripts/package` does and checks it without installing it on this
# machine: its name and version are the project's, its files lie under /usr where `cmake --install`
# puts them (nothing under /usr/local or from the build folder), its dependencies include the libraries
# dpkg-shlibdeps found and the packages the program starts or loads, lintian reports no error, and,
# unpacked into a scratch root, the program answers --version and the desktop entry and metainfo validate.
# Usage: debian-package.sh <source folder> <expected version>
set -euo pipefail
source=$1 version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/parlune-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "debian-package: $*" >&2
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- ${log##*/}" >&2; tail -n 60 "$log" >&2; }
  done
  exit 1
}

PARLUNE_SKIP_DEPS=1 bash "$source/scripts/package" "$work/out" >"$work/package.log" 2>&1 || fail "scripts/package failed"
arch=$(dpkg --print-architecture)
deb=$work/out/parlune_${version}_${arch}.deb
[ -f "$deb" ] || fail "no parlune_${version}_${arch}.deb was built: $(ls "$work/out")"

dpkg-deb -f "$deb" Package Version Architecture >"$work/fields"
[ "$(cat "$work/fields")" = "$(printf 'Package: parlune\nVersion: %s\nArchitecture: %s' "$version" "$arch")" ] ||
  fail "the control fields are $(cat "$work/fields")"
depends=$(dpkg-deb -f "$deb" Depends)
# Computed from the binary: Qt's libraries and the ones only our code links.
for library in libqt6core6 libqt6quick6 libsecret-1-0 libpulse0 libopenblas0 libpocketsphinx3; do
  grep -qE "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
for runtime in qt6-wayland qml6-module-qtquick-controls apertium apertium-eng-spa pocketsphinx-en-us; do
  grep -qE "(^|, )$runtime(,|$)" <<<"$depends" || fail "Depends lacks $runtime: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -q gnome-keyring <<<"$recommends" && grep -q gnome-shell-extension-appindicator <<<"$recommends" ||
  fail "Recommends lacks a Secret Service or a StatusNotifier host: $recommends"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for file in /usr/bin/parlune /usr/share/applications/com.parlune.app.desktop \
  /usr/share/metainfo/com.parlune.app.metainfo.xml /usr/share/icons/hicolor/scalable/apps/com.parlune.app.svg \
  /usr/share/icons/hicolor/48x48/apps/com.parlune.app.png /usr/share/man/man1/parlune.1.gz \
  /usr/share/doc/parlune/copyright /usr/share/doc/parlune/changelog.gz; do
  grep -qx "$file" "$work/files" || fail "the package lacks $file"
done
if grep -vE '^/usr(/|$)|^/$' "$work/files" | grep -q .; then fail "files outside /usr: $(grep -vE '^/usr(/|$)|^/$' "$work/files")"; fi
if grep -q '^/usr/local' "$work/files"; then fail "files under /usr/local"; fi

lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 || true
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi

root=$work/root
dpkg -x "$deb" "$root"
if grep -rqaF "$source/build" "$root/usr/share" "$root/usr/bin"; then fail "an installed file names the build folder"; fi
printed=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/parlune" --version 2>"$work/version.log") ||
  fail "the unpacked program's --version failed"
[ "$printed" = "Parlune $version" ] || fail "--version printed \"$printed\", not Parlune $version"
grep -qx 'Exec=/usr/bin/parlune' "$root/usr/share/applications/com.parlune.app.desktop" ||
  fail "the entry does not start /usr/bin/parlune"
desktop-file-validate "$root/usr/share/applications/com.parlune.app.desktop" >"$work/desktop-file-validate.log" 2>&1 ||
  fail "the desktop entry does not validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.parlune.app.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  fail "the metainfo does not validate"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/com.parlune.app.metainfo.xml" ||
  fail "the metainfo's release is not $version"
zcat "$root/usr/share/doc/parlune/changelog.gz" | head -n1 | grep -q "^parlune ($version)" ||
  fail "the changelog's entry is not $version"
zcat "$root/usr/share/man/man1/parlune.1.gz" | grep -q "$version" || fail "the manual page does not carry $version"
echo "debian-package: $(basename "$deb") holds $(wc -l <"$work/files") paths; lintian: $(grep -c '^[EW]: ' "$work/lintian.log" || true) errors and warnings"
sed -n 's/^\(W: .*\)/debian-package: lintian \1/p' "$work/lintian.log"
