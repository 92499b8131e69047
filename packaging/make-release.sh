#!/bin/sh
# Makes a signed Linux release of Vorlen from an installed tree (what `cmake --install` lays out):
#   make-release.sh --tree DIR --version V --key SECRET_KEY --url-base URL --out DIR
#                   [--platform linux-x86_64] [--notes-file FILE] [--pubkey BASE64]
# Writes OUT/vorlen-V-PLATFORM.tar.gz, its minisign signature OUT/...tar.gz.minisig and
# OUT/latest.json, the update manifest offering it. With --pubkey (the Base64 of the public-key
# file, as the build setting holds it) the signature is checked against that key before
# anything is published, so a release can never be signed by a key the program does not trust.
set -eu
platform=linux-x86_64 notes_file='' pubkey='' tree='' version='' key='' url_base='' out=''
while [ $# -gt 0 ]; do
  case $1 in
    --tree) tree=$2 ;;
    --version) version=$2 ;;
    --key) key=$2 ;;
    --url-base) url_base=${2%/} ;;
    --out) out=$2 ;;
    --platform) platform=$2 ;;
    --notes-file) notes_file=$2 ;;
    --pubkey) pubkey=$2 ;;
    *) echo "make-release.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [ -z "$tree" ] || [ -z "$version" ] || [ -z "$key" ] || [ -z "$url_base" ] || [ -z "$out" ]; then
  echo "make-release.sh: --tree, --version, --key, --url-base and --out are required" >&2
  exit 2
fi
[ -x "$tree/bin/vorlen" ] || { echo "make-release.sh: $tree/bin/vorlen is missing" >&2; exit 1; }
[ -f "$key" ] || { echo "make-release.sh: secret key $key not found" >&2; exit 1; }

name="vorlen-$version-$platform.tar.gz"
mkdir -p "$out"
# Stable member order, owners and times, so the same tree gives the same archive.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" \
  -C "$tree" -cf - . | gzip -n -9 >"$out/$name"

# minisign asks for the key's password on the terminal when it has one.
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "file:$name version:$version platform:$platform"

if [ -n "$pubkey" ]; then
  key_line=$(printf '%s' "$pubkey" | base64 -d | sed -n 2p)
  minisign -V -q -P "$key_line" -m "$out/$name" -x "$out/$name.minisig" ||
    { echo "make-release.sh: the signature does not verify with the program's public key" >&2; exit 1; }
fi

python3 - "$version" "$platform" "$url_base/$name" "$out/$name.minisig" "$notes_file" >"$out/latest.json" <<'PY'
import datetime, json, sys
version, platform, url, sig_path, notes_path = sys.argv[1:6]
manifest = {
    "version": version,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform: {"url": url, "signature": open(sig_path, encoding="utf-8").read()}},
}
if notes_path:
    manifest["notes"] = open(notes_path, encoding="utf-8").read().strip()
json.dump(manifest, sys.stdout, ensure_ascii=False, indent=2)
print()
PY
echo "release: $out/$name"
echo "         $out/$name.minisig"
echo "manifest: $out/latest.json (publish the archive at $url_base/$name)"
