#!/usr/bin/env bash
# Installs the app's third-party assets (Montserrat, round country flags, the
# Material icon font) from npm and Debian into app/assets/generated, which the
# app's build embeds when present, and the world-atlas land shapes into
# app/assets/sources, from which the build generates the world map's land
# cells. Nothing here is committed; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=app/assets/generated
mkdir -p "$out/fonts" "$out/flags" app/assets/sources

cache=${VELMORA_NPM_CACHE:-$PWD/build-deps/npm-assets}
mkdir -p "$cache"
if [ ! -f "$cache/node_modules/@fontsource/montserrat/package.json" ] ||
   [ ! -d "$cache/node_modules/circle-flags/flags" ] ||
   [ ! -f "$cache/node_modules/world-atlas/land-110m.json" ]; then
  echo "app-assets: npm install into $cache"
  (cd "$cache" &&
    { [ -f package.json ] || echo '{"name":"velmora-assets","private":true}' >package.json; } &&
    npm install --no-audit --no-fund --silent @fontsource/montserrat@5 circle-flags@2 world-atlas@2) ||
    echo "app-assets: npm install failed; the app builds without Montserrat and flags" >&2
fi

# npm splits each weight into character ranges named as families of their own
# ("Montserrat SemiBold"), made for a browser's unicode-range. Qt keeps one file
# per family and style, so each weight becomes one font of the family
# "Montserrat" with its Latin and Latin Extended letters.
mont=$cache/node_modules/@fontsource/montserrat/files
if ! /usr/bin/python3 -c 'import fontTools' 2>/dev/null && command -v apt-get >/dev/null; then
  apt-get install -y -qq --no-install-recommends python3-fonttools >/dev/null || true
fi
if [ -d "$mont" ] && /usr/bin/python3 scripts/setup.d/lib/montserrat_faces.py "$mont" "$out/fonts"; then
  rm -f "$out"/fonts/montserrat-latin-*.woff  # the split files of earlier setups
else
  echo "app-assets: Montserrat not built (python3-fonttools missing?); text falls back to system fonts" >&2
fi

cp -u "$cache"/node_modules/circle-flags/flags/*.svg "$out/flags/" 2>/dev/null || true
cp -u "$cache"/node_modules/world-atlas/land-110m.json app/assets/sources/ 2>/dev/null ||
  echo "app-assets: world-atlas land shapes missing; the world map will have no dots" >&2

icons=/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf
if [ ! -f "$icons" ] && command -v apt-get >/dev/null; then
  apt-get install -y -qq --no-install-recommends fonts-material-design-icons-iconfont >/dev/null ||
    echo "app-assets: icon font not installed" >&2
fi
if [ -f "$icons" ]; then cp -u "$icons" "$out/fonts/"; fi

echo "app-assets: $(ls "$out/fonts" | wc -l) font files, $(ls "$out/flags" | wc -l) flags in $out"
