#!/bin/sh
# `cmake --install` lays out vorlen-relay, its documented settings file and a systemd unit that
# starts the installed binary with them; the binary accepts the installed settings once the
# required values are given, and systemd finds nothing wrong with the unit.
#   relay_install.sh BUILD_DIR
set -eu
build=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorlen-relay-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
fail() { echo "$1"; status=1; }
bin=$prefix/bin/vorlen-relay
conf=$prefix/share/vorlen-relay/vorlen-relay.conf
unit=$prefix/lib/systemd/system/vorlen-relay.service
[ -x "$bin" ] || fail "missing: $bin"
[ -f "$conf" ] || fail "missing: $conf"
[ -f "$unit" ] || fail "missing: $unit"
[ $status = 0 ] || exit $status

grep -Eq '^ExecStart=/.*/bin/vorlen-relay --config /etc/vorlen-relay/vorlen-relay.conf$' "$unit" ||
  fail "the unit does not start the installed relay with /etc/vorlen-relay/vorlen-relay.conf"
grep -qx 'LoadCredential=upstream_key:/etc/vorlen-relay/upstream_key' "$unit" || fail "the unit does not hand over the key"
for setting in DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes 'CapabilityBoundingSet=' StateDirectory=vorlen-relay; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done

# The shipped file alone is incomplete, and says what is missing.
if out=$(env -u VORLEN_RELAY_UPSTREAM_KEY "$bin" --config "$conf" --check-config 2>&1); then
  fail "an incomplete configuration was accepted"
fi
echo "$out" | grep -q 'no upstream key' || fail "no sentence about the missing key: $out"
# With the key handed over the way systemd does, and the two required values, it is complete.
mkdir "$scratch/credentials"
printf 'sk-install-test\n' > "$scratch/credentials/upstream_key"
CREDENTIALS_DIRECTORY=$scratch/credentials VORLEN_RELAY_UPSTREAM_URL=https://api.example.net/v1 VORLEN_RELAY_MODEL=some-model \
  "$bin" --config "$conf" --check-config >/dev/null || fail "the installed settings were refused"

if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=[^ ]*|ExecStart=$bin|" "$unit" > "$scratch/vorlen-relay.service"
  warnings=$(systemd-analyze verify "$scratch/vorlen-relay.service" 2>&1) || fail "systemd-analyze: $warnings"
  [ -z "$warnings" ] || fail "systemd-analyze: $warnings"
fi
exit $status
