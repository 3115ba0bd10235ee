# Sourced by the setup hooks that need one of Debian's source packages
# (unpacked, patches applied) in a cache folder. Never committed.

# Prints the cache folder: `override` when given, else
# /var/cache/velmoravpn/<name>, or build-deps/<name> where that cannot be
# written.
source_cache_dir() { # name [override]
  local dest=${2:-/var/cache/velmoravpn/$1}
  if ! mkdir -p "$dest" 2>/dev/null || [ ! -w "$dest" ]; then
    dest=$PWD/build-deps/$1
    mkdir -p "$dest"
  fi
  echo "$dest"
}

# Adds deb-src entries for the archive this machine already installs from,
# when apt knows no source of `package`.
ensure_deb_src() { # package
  local srcfile=/etc/apt/sources.list.d/velmoravpn-src.sources
  # (grep reads all of it: an early exit would fail the pipe under pipefail)
  apt-cache showsrc "$1" 2>/dev/null | grep "^Package: $1\$" >/dev/null && return 0
  if [ ! -f "$srcfile" ]; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$srcfile"
    else
      grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
        >"${srcfile%.sources}.list"
    fi
  fi
  apt-get update -qq
}

# Unpacks `package`'s source into <dest>/src unless <dest>/src/<marker>
# is there already.
fetch_source_package() { # package marker dest
  local package=$1 marker=$2 dest=$3 work dsc
  if [ -e "$dest/src/$marker" ]; then
    echo "$package: source present in $dest/src"
    return 0
  fi
  ensure_deb_src "$package"
  work=$(mktemp -d "$dest/fetch.XXXXXX")
  (cd "$work" && apt-get source --download-only -qq "$package" >/dev/null 2>&1) || {
    rm -rf "$work"
    echo "$package: the source package could not be fetched" >&2
    return 1
  }
  dsc=$(ls "$work/$package"_*.dsc | head -n1)
  dpkg-source -x "$dsc" "$work/src" >/dev/null 2>&1
  rm -rf "$dest/src"
  mv "$work/src" "$dest/src"
  rm -rf "$work"
  echo "$package: unpacked $(basename "$dsc") into $dest/src"
}
