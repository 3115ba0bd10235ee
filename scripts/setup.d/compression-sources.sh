#!/usr/bin/env bash
# Fetches and unpacks Debian's lzo2 and lz4 source packages for the Windows
# cross-build, which compiles the decompressors from them (cmake/
# VelmoraCrossDeps.cmake); Linux links liblzo2-dev and liblz4-dev. Never
# committed; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/setup.d/lib/source-package.bash

fetch_source_package lzo2 src/lzo1x_d2.c "$(source_cache_dir lzo2 "${VELMORA_LZO2_CACHE:-}")"
fetch_source_package lz4 lib/lz4.c "$(source_cache_dir lz4 "${VELMORA_LZ4_CACHE:-}")"
