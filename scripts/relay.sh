#!/usr/bin/env bash
# Runs your own relay: installs what is missing (scripts/deps.sh relay: no GTK, WebKit or Node.js),
# builds vorlen-relay alone in build/relay and starts it in the foreground.
#   scripts/relay.sh [CONFIG] [vorlen-relay options...]
# CONFIG defaults to relay/vorlen-relay.conf (every setting at its default); settings can also
# come from VORLEN_RELAY_<KEY> variables, and the provider key from VORLEN_RELAY_UPSTREAM_KEY:
#   VORLEN_RELAY_UPSTREAM_URL=https://api.deepseek.com/v1 VORLEN_RELAY_MODEL=deepseek-chat \
#   VORLEN_RELAY_UPSTREAM_KEY=sk-... scripts/relay.sh
# The meter database (store = sqlite:meter.db) lands in VORLEN_RELAY_STATE (build/relay/state).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/deps.sh" relay
build="$root/build/relay"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORLEN_APP=OFF -DVORLEN_RELAY=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vorlen-relay

config="$root/relay/vorlen-relay.conf"
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  config=$(realpath "$1")
  shift
fi
state=${VORLEN_RELAY_STATE:-$build/state}
mkdir -p "$state"
cd "$state"
exec "$build/relay/vorlen-relay" --config "$config" "$@"
