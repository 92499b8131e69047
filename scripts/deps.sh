#!/usr/bin/env bash
# Installs what Vorlen needs from Debian and npm, only what is missing.
#   deps.sh app   — build and run the program
#   deps.sh relay — build and run the relay service alone (no GTK, no WebKit, no Node.js)
#   deps.sh test  — the program, the relay, and everything the test suites use
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
want=${1:-app}

# fonts-noto-color-emoji draws the page's pictographs (the home page's 📄); dpkg-dev lets CPack
# find the Debian package's library dependencies.
app_pkgs=(build-essential cmake pkg-config nodejs npm dpkg-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsqlite3-dev nlohmann-json3-dev
  libcurl4-openssl-dev libsodium-dev libsecret-1-dev libbrotli-dev libglib2.0-dev zlib1g-dev
  fonts-smiley-sans fonts-noto-color-emoji python3-fonttools python3-brotli gnome-keyring)
relay_pkgs=(build-essential cmake pkg-config libboost-dev libssl-dev libsqlite3-dev nlohmann-json3-dev
  libhiredis-dev libgumbo-dev tzdata ca-certificates)
test_pkgs=("${relay_pkgs[@]}" redis-server libgtest-dev libcpp-httplib-dev libssl-dev xvfb xauth dbus dbus-x11
  webkit2gtk-driver chromium minisign imagemagick x11-utils poppler-utils fonts-noto-cjk sqlite3
  appstream desktop-file-utils openssl)

case "$want" in
  app) pkgs=("${app_pkgs[@]}") ;;
  relay) pkgs=("${relay_pkgs[@]}") ;;
  test) pkgs=("${app_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: deps.sh app|relay|test" >&2; exit 2 ;;
esac

missing=()
installed() {
  case "$1" in
    # Node.js may come from another Debian repository whose nodejs bundles npm (and conflicts
    # with Debian's npm package): the commands are what counts.
    nodejs) command -v node >/dev/null ;;
    npm) command -v npm >/dev/null ;;
    *) dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" ;;
  esac
}
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "[deps] installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The relay needs nothing from npm.
[ "$want" = relay ] && exit 0

# Debian 12's own Node.js is 18; the UI layer and its tests need 20, which the npm registry carries.
if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "[deps] installing Node.js 20 from the npm registry"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo npm install -g --no-audit --no-fund --loglevel=error node@20
  hash -r
fi

cd "$root"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
