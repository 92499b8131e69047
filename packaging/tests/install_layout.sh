#!/bin/sh
# `cmake --install` into a scratch prefix lays out the program and its desktop integration.
#   install_layout.sh BUILD_DIR HAS_EXECUTABLE(0|1)
set -eu
build=$1 has_exe=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vorlen-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
expect() { [ "$1" "$2" ] || { echo "missing or wrong: $2 (test $1)"; status=1; }; }
expect -x "$prefix/libexec/vorlen/vorlen-install-update"
expect -f "$prefix/share/applications/com.kelvane.desktop.desktop"
expect -f "$prefix/share/icons/hicolor/scalable/apps/com.kelvane.desktop.svg"
expect -f "$prefix/share/metainfo/com.kelvane.desktop.metainfo.xml"
[ "$has_exe" = 1 ] && expect -x "$prefix/bin/vorlen"
grep -qx 'Icon=com.kelvane.desktop' "$prefix/share/applications/com.kelvane.desktop.desktop" || {
  echo "the desktop entry does not name the installed icon"; status=1; }
exit $status
