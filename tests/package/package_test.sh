#!/usr/bin/env bash
# The Debian package as a user gets it: cpack builds it from the build folder,
# dpkg-deb unpacks it into a temporary root (no container, nothing installed
# on this machine), and the unpacked programs run from there: the core
# answers, the app starts offscreen, loads its screens, asks the reference
# backend for its catalogue and quits cleanly on SIGTERM.
# Usage: package_test.sh BUILD_DIR BACKEND_BIN BACKEND_SEED
set -euo pipefail
build=$1 backend_bin=$2 seed=$3
tmp=$(mktemp -d /tmp/velmora-package.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== cpack -G DEB"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack failed"; }
deb=$(ls "$tmp"/out/velmoravpn_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { cat "$tmp/cpack.log"; fail "no package was made"; }
echo "   $(basename "$deb"), $(du -h "$deb" | cut -f1)"

echo "== its dependencies are Debian packages (installed on this machine)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "   Depends: $depends"
for must in libqt6gui6 libssl3 qml6-module-qtquick; do
  grep -qE "(^|, )$must( |,|$)" <<<"$depends" || fail "Depends lacks $must"
done
while read -r dep; do
  name=${dep%% *}
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' \
    || fail "Depends names $name, which is not an installed package here"
done < <(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//' | grep -v '^$')

echo "== contents"
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
for f in ./usr/bin/velmoravpn-app ./usr/bin/velmoravpn-core ./usr/share/applications/velmoravpn.desktop \
         ./usr/share/icons/hicolor/48x48/apps/velmoravpn.png ./usr/share/icons/hicolor/512x512/apps/velmoravpn.png; do
  grep -qxF "$f" "$tmp/contents" || fail "the package lacks $f"
done
if grep -E 'psiphon|backend|_test|fake' "$tmp/contents"; then fail "test programs were packed"; fi

dpkg-deb -x "$deb" "$tmp/root"
usr=$tmp/root/usr
desktop-file-validate "$usr/share/applications/velmoravpn.desktop" || fail "the desktop entry is not valid"
for exe in "$usr/bin/velmoravpn-app" "$usr/bin/velmoravpn-core"; do
  if readelf -d "$exe" | grep -E 'R(UN)?PATH'; then fail "$exe carries a library path from the build"; fi
done

echo "== the unpacked core answers"
set +e
"$usr/bin/velmoravpn-core" </dev/null >/dev/null 2>"$tmp/core.err"
code=$?
set -e
[ "$code" = 2 ] && grep -q 'missing -config' "$tmp/core.err" \
  || { cat "$tmp/core.err"; fail "velmoravpn-core without -config exited $code, not 2 with its usage error"; }

echo "== the unpacked app starts offscreen against the reference backend"
"$backend_bin" --port 0 --db "$tmp/backend.db" --seed "$seed" >"$tmp/backend.out" 2>"$tmp/backend.log" &
pids+=($!)
api=""
for _ in $(seq 50); do
  api=$(sed -n 's/^listening on //p' "$tmp/backend.out")
  [ -n "$api" ] && break
  sleep 0.1
done
[ -n "$api" ] || fail "the reference backend did not start"
mkdir -p "$tmp/store" "$tmp/data"
echo '{"isIntro": true}' >"$tmp/store/data.velmora.json"  # past the consent
env -u LD_LIBRARY_PATH -u QML_IMPORT_PATH -u QML2_IMPORT_PATH -u QT_PLUGIN_PATH \
  QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software XDG_CURRENT_DESKTOP= XDG_DATA_HOME="$tmp/data" \
  VELMORA_STORE_DIR="$tmp/store" VELMORA_API_BASE="$api" VELMORA_SECRET_STORE=file \
  "$usr/bin/velmoravpn-app" >"$tmp/app.log" 2>&1 &
app=$!
pids+=($app)
for _ in $(seq 150); do
  grep -q '^GET /api/server/all ' "$tmp/backend.log" && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^GET /api/server/all ' "$tmp/backend.log"; then
  cat "$tmp/app.log"
  fail "the unpacked app did not load its catalogue within 15 s"
fi
echo "== every library the running app loaded comes with the package's dependencies"
# What a fresh machine gets with the package: Depends and what they depend on.
dep_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -v '^$')
# shellcheck disable=SC2086
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances $dep_names 2>/dev/null | grep -v '^ ' | sed 's/:.*$//' | sort -u >"$tmp/closure"
grep -qx libqt6core6 "$tmp/closure" || fail "apt-cache could not follow the Depends (no package data here?)"
awk '$6 ~ /\.so/ {print $6}' "/proc/$app/maps" | sort -u | grep -v "^$tmp/" >"$tmp/loaded"
[ -s "$tmp/loaded" ] || fail "no loaded libraries were found for the app"
missing=$(xargs -r dpkg -S <"$tmp/loaded" 2>/dev/null | cut -d: -f1 | tr ', ' '\n\n' | grep -v '^$' | sort -u \
  | grep -vxF -f "$tmp/closure" || true)
[ -z "$missing" ] || fail "the app loaded libraries of packages a fresh machine would lack: $missing"
kill -TERM "$app"
code=""
for _ in $(seq 100); do
  kill -0 "$app" 2>/dev/null || { wait "$app" && code=0 || code=$?; break; }
  sleep 0.1
done
[ "$code" = 0 ] || { cat "$tmp/app.log"; fail "the app did not quit cleanly on SIGTERM (code ${code:-still running})"; }
if grep -iE 'is not installed|module .* not found|cannot load library|Could not load the Qt platform' "$tmp/app.log"; then
  fail "the unpacked app misses a run-time part"
fi
echo "package: ok"
