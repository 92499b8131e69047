#!/bin/sh
# The Debian package as a user meets it: built by the `package` target, installed with
# `apt-get install ./vorlen_….deb`, started from /usr/bin under the test display until the page
# retitles its window, then purged again, also when a step fails.
#   deb_package.sh BUILD_DIR
# Needs root (apt), a display (DISPLAY) and a session bus; scripts/test.sh provides both. Exits 77
# (skipped) when it cannot install packages, or when a `vorlen` package is installed already.
set -eu
build=$1
package=vorlen
page_title=墨匣   # what the page sets once it runs (the native title starts as "墨匣 Vorlen")

say() { echo "[deb] $*"; }
fail() { echo "[deb] FAIL: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; }

[ "$(id -u)" -eq 0 ] || { say "skipped: installing a package needs root"; exit 77; }
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY (run through scripts/test.sh, which starts Xvfb)"

# Other checkouts on this machine may run this test at the same time: one install at a time.
lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=/tmp
exec 9>"$lock_dir/vorlen-deb-package-test.lock"
flock -w 600 9 || fail "another run of this test holds the lock"
if installed; then
  say "skipped: a $package package is installed already; this test leaves it alone"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorlen-deb.XXXXXX")
app_pid='' we_installed=no
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  if [ "$we_installed" = yes ] && dpkg-query -W "$package" >/dev/null 2>&1; then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=600 "$package" >"$work/purge.log" 2>&1 ||
      { echo "[deb] could not purge $package:" >&2; cat "$work/purge.log" >&2; }
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# --- build and read the package -----------------------------------------------------------------
rm -f "$build"/package/${package}_*.deb
cmake --build "$build" --target package >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "the package target"; }
set -- "$build"/package/${package}_*.deb
[ -f "$1" ] || fail "no ${package}_*.deb in $build/package"
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
say "built $deb"
dpkg-deb -f "$deb" Package Version Architecture Depends

depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for need in libwebkit2gtk-4.1-0 libgtk-3-0 libsqlite3-0 libsecret-1-0 libsodium23 libbrotli1 libcurl4 \
            fonts-noto-color-emoji; do
  printf '%s\n' "$depends" | grep -qx "$need" || fail "Depends lacks $need"
done
# The font that draws the home page's 📄 comes from a package the program depends on.
fc-list ':charset=1f4c4' file | sed 's/: *$//' >"$work/emoji-fonts"
[ -s "$work/emoji-fonts" ] || fail "no installed font covers U+1F4C4"
covered=no
while read -r font; do
  owner=$(dpkg-query -S "$font" 2>/dev/null | cut -d: -f1) || continue
  if printf '%s\n' "$depends" | grep -qx "$owner"; then covered=yes; fi
done <"$work/emoji-fonts"
[ "$covered" = yes ] || fail "no package in Depends provides a font covering U+1F4C4: $(cat "$work/emoji-fonts")"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for file in /usr/bin/vorlen /usr/share/applications/com.kelvane.desktop.desktop \
            /usr/share/icons/hicolor/scalable/apps/com.kelvane.desktop.svg \
            /usr/share/metainfo/com.kelvane.desktop.metainfo.xml; do
  grep -qx "$file" "$work/files" || fail "the package lacks $file"
done
# The package manager updates a packaged install; the self-update's installer step is not in it.
! grep -q 'vorlen-install-update' "$work/files" || fail "the package carries the self-update installer step"

# --- install --------------------------------------------------------------------------------------
# Every dependency is installed beforehand (scripts/deps.sh), so apt fetches nothing from outside.
for need in $depends; do
  dpkg-query -W -f='${Status}' "$need" 2>/dev/null | grep -q "install ok installed" ||
    fail "dependency $need is not installed (scripts/deps.sh test installs it); not fetching it here"
done
we_installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "$deb" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install $deb"; }
installed || fail "dpkg does not list $package as installed"
[ -x /usr/bin/vorlen ] || fail "/usr/bin/vorlen is not there"
say "installed $(dpkg-query -W -f='${Package} ${Version}' "$package")"

# --- run it until the page answers ----------------------------------------------------------------
home=$work/home
mkdir -p "$home"
# A fresh profile; the system's own HOME and keyring session stay as they are.
env XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  /usr/bin/vorlen >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

title_of_app() {
  xwininfo -root -children 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p' | while read -r id; do
    props=$(xprop -id "$id" _NET_WM_PID _NET_WM_NAME _GTK_THEME_VARIANT 2>/dev/null) || continue
    # the top-level GTK window (it carries a theme variant), not the client leader
    printf '%s\n' "$props" | grep -qx "_NET_WM_PID(CARDINAL) = $app_pid" || continue
    printf '%s\n' "$props" | grep -q '^_GTK_THEME_VARIANT(UTF8_STRING) =' || continue
    printf '%s\n' "$props" | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p'
  done
}

title=''
for _ in $(seq 1200); do
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.out" "$work/app.err"; fail "vorlen exited before its page answered"; }
  title=$(title_of_app)
  [ "$title" = "$page_title" ] && break
  sleep 0.1
done
[ "$title" = "$page_title" ] || { cat "$work/app.out" "$work/app.err"; fail "the window title stayed \"$title\", the page never set \"$page_title\""; }
grep -q "^\[vorlen\] sqlite ready: $home/data/com.kelvane.desktop/vorlen.db" "$work/app.out" ||
  fail "the installed program did not open its database in the profile: $(cat "$work/app.out")"
say "the installed vorlen shows its page (window title \"$title\")"
kill -TERM "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=''

# --- remove ---------------------------------------------------------------------------------------
apt-get purge -y -qq -o DPkg::Lock::Timeout=600 "$package" >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge $package"; }
we_installed=no
status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
case $status in
  ''|*not-installed) ;;
  *) fail "dpkg still lists $package after purge: $status" ;;
esac
[ ! -e /usr/bin/vorlen ] || fail "/usr/bin/vorlen is left behind"
say "purged again"
