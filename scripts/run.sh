#!/usr/bin/env bash
# Installs what is missing, builds Vorlen and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" app
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release" -j"$(nproc)" --target vorlen
exec "$root/build/release/shell/vorlen"
