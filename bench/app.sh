#!/usr/bin/env bash
# Runs the app benchmark (bench/app.bench.js) against the test build, in a session of its own:
# a virtual display, a private D-Bus session and an unlocked keyring, as scripts/test.sh does.
#   bench/app.sh            builds build/test if needed, then prints the figures at 10 000 and
#                           at 100 000 entries (VORLEN_BENCH_ENTRIES="10000" for one size)
#   bench/app.sh frames     the same session for bench/frames.bench.js (first frames of a start)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ -z "${VORLEN_BENCH_SESSION:-}" ]; then
  export VORLEN_BENCH_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d /tmp/vorlen-bench.XXXXXX)
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

eval "$(echo -n vorlen-bench | gnome-keyring-daemon --unlock --components=secrets)"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

build="$root/build/test"
cmake -S "$root" -B "$build" -DVORLEN_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorlen vorlen-host
export VORLEN_APP="$build/shell/vorlen" VORLEN_HOST="$build/shell/vorlen-host"
if [ "${1:-app}" = app ]; then
  for n in ${VORLEN_BENCH_ENTRIES:-10000 100000}; do VORLEN_BENCH_ENTRIES=$n node bench/app.bench.js; done
else
  node "bench/$1.bench.js"
fi
