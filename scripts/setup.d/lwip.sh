#!/usr/bin/env bash
# Fetches and unpacks Debian's lwip source package for core/netstack, which
# compiles it with its own options (the binary liblwip package is unusable
# here). Never committed; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../.."

dest=${VELMORA_LWIP_CACHE:-/var/cache/velmoravpn/lwip}
if ! mkdir -p "$dest" 2>/dev/null || [ ! -w "$dest" ]; then
  dest=$PWD/build-deps/lwip
  mkdir -p "$dest"
fi

if [ -f "$dest/src/src/core/tcp.c" ]; then
  echo "lwip: source present in $dest/src"
  exit 0
fi

srcfile=/etc/apt/sources.list.d/velmoravpn-src.sources
if ! apt-cache showsrc lwip >/dev/null 2>&1 || ! apt-cache showsrc lwip 2>/dev/null | grep -q '^Package: lwip'; then
  if [ ! -f "$srcfile" ]; then
    # Source entries for the archive this machine already installs from.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$srcfile"
    else
      grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
        >"${srcfile%.sources}.list"
    fi
  fi
  apt-get update -qq
fi

work=$(mktemp -d "$dest/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq lwip)
dsc=$(ls "$work"/lwip_*.dsc | head -n1)
dpkg-source -x "$dsc" "$work/src" >/dev/null
rm -rf "$dest/src"
mv "$work/src" "$dest/src"
echo "lwip: unpacked $(basename "$dsc") into $dest/src"
