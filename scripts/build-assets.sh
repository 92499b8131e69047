#!/usr/bin/env bash
# Generated web assets (gitignored), made before the documents are embedded; browser tests
# run it on its own. Does nothing when the outputs are already up to date.
#   web/vendor/pdf.min.js, web/vendor/pdf.worker.min.js   from the pdfjs-dist npm package
#   web/vendor/ts-fsrs.js                                the review scheduler, ts-fsrs's self-contained
#                                                        UMD build (loaded as a module, it sets FSRS)
#   web/assets/fonts/slogan.woff2                        Smiley Sans cut to the slogan's glyphs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

pdfjs="$root/node_modules/pdfjs-dist/build"
if [ ! -f "$pdfjs/pdf.min.js" ]; then
  echo "build-assets: $pdfjs/pdf.min.js missing; run scripts/deps.sh first" >&2
  exit 1
fi
mkdir -p "$root/web/vendor"
for f in pdf.min.js pdf.worker.min.js; do
  if ! cmp -s "$pdfjs/$f" "$root/web/vendor/$f"; then
    cp "$pdfjs/$f" "$root/web/vendor/$f"
  fi
done

fsrs="$root/node_modules/ts-fsrs/dist/index.umd.js"
if [ ! -f "$fsrs" ]; then
  echo "build-assets: $fsrs missing; run scripts/deps.sh first" >&2
  exit 1
fi
if ! cmp -s "$fsrs" "$root/web/vendor/ts-fsrs.js"; then
  cp "$fsrs" "$root/web/vendor/ts-fsrs.js"
fi

# The two slogan texts; the subset holds exactly their glyphs.
slogan_zh="查不到的，现写一条"
slogan_en="Not there? Write it."
font=/usr/share/fonts/truetype/smiley-sans/SmileySans-Oblique.ttf
out="$root/web/assets/fonts/slogan.woff2"
if [ ! -f "$font" ]; then
  echo "build-assets: $font missing (Debian package fonts-smiley-sans); run scripts/deps.sh" >&2
  exit 1
fi
if [ ! -f "$out" ] || [ "$font" -nt "$out" ] || [ "$0" -nt "$out" ]; then
  mkdir -p "$(dirname "$out")"
  # Debian's fonttools ships the subsetter as a module, not as the pyftsubset command.
  /usr/bin/python3 -m fontTools.subset "$font" --text="$slogan_zh$slogan_en" \
    --flavor=woff2 --layout-features='*' --no-hinting --output-file="$out.tmp"
  mv "$out.tmp" "$out"
fi
