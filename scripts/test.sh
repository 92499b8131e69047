#!/usr/bin/env bash
# Installs what the tests need, builds a test build and runs every suite:
# GoogleTest/CTest (shell tests and end-to-end tests of the real window),
# node:test (UI layer), and the browser suite in Debian's Chromium.
# Runs as CI does: no display, no D-Bus session, no keyring are needed beforehand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ -z "${VORLEN_TEST_SESSION:-}" ]; then
  "$root/scripts/deps.sh" test
  export VORLEN_TEST_SESSION=1
  # A private session bus, so the keyring daemon below is ours alone.
  exec dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d /tmp/vorlen-test.XXXXXX)
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_RUNTIME_DIR="$work/run" VORLEN_ARTIFACTS="$root/test-artifacts"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$VORLEN_ARTIFACTS"
chmod 700 "$XDG_RUNTIME_DIR"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

# The login keyring, created and unlocked without a prompt.
eval "$(echo -n vorlen-test | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL

# A virtual display for the real window.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
echo "[test] display $DISPLAY, keyring unlocked, HOME=$HOME"

build="$root/build/test"
# The app's silent update check must not leave the machine: point it at a closed loopback port.
cmake -S "$root" -B "$build" -DVORLEN_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLEN_UPDATE_ENDPOINT=https://127.0.0.1:9/updates/latest.json >/dev/null
cmake --build "$build" -j"$(nproc)"

# The UI layer's storage tests run the real database through the headless command host, and its
# model tests also run against the real relay.
export VORLEN_HOST="$build/shell/vorlen-host"
export VORLEN_RELAY="$build/relay/vorlen-relay"

status=0
ctest --test-dir "$build" --output-on-failure -j2 || status=1

if compgen -G "web/tests/*.test.js" >/dev/null; then
  node --test web/tests/ || status=1
fi
if compgen -G "tests/browser/*.test.js" >/dev/null; then
  node --test --test-concurrency=1 tests/browser/ || status=1
fi

exit $status
