#!/usr/bin/env bash
# Fetches and unpacks Debian's cpp-httplib source package for the Windows
# cross-build, whose tests need the whole single-header library (Debian's
# binary package ships a header that leaves the definitions to its Linux
# shared library). Never committed; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../.."

dest=${VELMORA_HTTPLIB_CACHE:-/var/cache/velmoravpn/cpp-httplib}
if ! mkdir -p "$dest" 2>/dev/null || [ ! -w "$dest" ]; then
  dest=$PWD/build-deps/cpp-httplib
  mkdir -p "$dest"
fi
if [ -f "$dest/src/httplib.h" ]; then
  echo "cpp-httplib: source present in $dest/src"
  exit 0
fi
# The deb-src entries are added by lwip.sh where missing.
apt-cache showsrc cpp-httplib 2>/dev/null | grep -q '^Package: cpp-httplib' || bash scripts/setup.d/lwip.sh >/dev/null

work=$(mktemp -d "$dest/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq cpp-httplib >/dev/null 2>&1)
dsc=$(ls "$work"/cpp-httplib_*.dsc | head -n1)
dpkg-source -x "$dsc" "$work/src" >/dev/null 2>&1
rm -rf "$dest/src"
mv "$work/src" "$dest/src"
echo "cpp-httplib: unpacked $(basename "$dsc") into $dest/src"
