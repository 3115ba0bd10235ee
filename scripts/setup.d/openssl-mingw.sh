#!/usr/bin/env bash
# Cross-builds OpenSSL's libraries for Windows (mingw-w64, static) from
# Debian's openssl source package, for scripts/windows. Only the libraries
# and headers are built (no programs, tests or manuals) and kept in a cache
# keyed by the source version, the compiler and the options; never committed.
# Safe to run again, also from two shells at once.
set -euo pipefail
cd "$(dirname "$0")/../.."

cross=x86_64-w64-mingw32
if ! command -v "$cross-gcc-posix" >/dev/null; then
  echo "openssl-mingw: $cross-gcc-posix missing (mingw-w64); skipped" >&2
  exit 0
fi

root=${VELMORA_OPENSSL_MINGW_CACHE:-/var/cache/velmoravpn/openssl-mingw}
if ! mkdir -p "$root" 2>/dev/null || [ ! -w "$root" ]; then
  root=$PWD/build-deps/openssl-mingw
  mkdir -p "$root"
fi

# The source comes from the archive's deb-src entries, added where missing.
. scripts/setup.d/lib/source-package.bash
ensure_deb_src openssl
options=(mingw64 no-shared no-module no-tests no-legacy no-engine no-dso no-comp --libdir=lib)
# Where the Windows library looks for openssl.cnf and default certificates:
# OpenSSL's Windows default, which only administrators can write (Configure
# would make it a path below the Linux prefix, i.e. a folder any user can
# create on the current drive).
dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL" "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
  "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
compiler=$("$cross-gcc-posix" -dumpfullversion)
destFor() {
  echo "$root/$1-$(printf '%s\n' "$1" "$compiler" "${options[*]}" "${dirs[*]}" | sha256sum | cut -c1-12)"
}
# What scripts/windows reads to find the build.
current=$root/current
mapfile -t versions < <(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV)

exec 9>"$root/.lock"
flock 9
for v in "${versions[@]}"; do
  if [ -f "$(destFor "$v")/.complete" ]; then
    ln -sfn "$(destFor "$v")" "$current"
    echo "openssl-mingw: $v present in $(destFor "$v")"
    exit 0
  fi
done

work=$(mktemp -d "$root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The newest version the mirror still serves (an index can name a version
# that is no longer there).
version=
for v in "${versions[@]}"; do
  if (cd "$work" && apt-get source --download-only -qq "openssl=$v" >/dev/null 2>&1); then
    version=$v
    break
  fi
  rm -f "$work"/openssl_*
done
if [ -z "$version" ]; then
  echo "openssl-mingw: no openssl source could be fetched (${versions[*]})" >&2
  exit 1
fi
dest=$(destFor "$version")
dpkg-source -x "$(ls "$work"/openssl_*.dsc | head -n1)" "$work/src" >"$work/unpack.log" 2>&1 || { cat "$work/unpack.log" >&2; exit 1; }

echo "openssl-mingw: building $version for $cross (libraries only)"
start=$(date +%s)
(
  cd "$work/src"
  CC=$cross-gcc-posix CXX=$cross-g++-posix AR=$cross-ar RANLIB=$cross-ranlib RC=$cross-windres \
    ./Configure "${options[@]}" --prefix="$dest" \
    >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; exit 1; }
  nice -n 10 make -j"${VELMORA_JOBS:-2}" build_libs "${dirs[@]}" >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
  make install_dev >"$work/install.log" 2>&1 || { tail -n 20 "$work/install.log" >&2; exit 1; }
)
touch "$dest/.complete"
ln -sfn "$dest" "$current"
echo "openssl-mingw: built $version into $dest in $(( $(date +%s) - start )) s"
