#!/usr/bin/env bash
# Fetches and unpacks Debian's lwip source package for core/netstack, which
# compiles it with its own options (the binary liblwip package is unusable
# here). Never committed; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/setup.d/lib/source-package.bash

fetch_source_package lwip src/core/tcp.c "$(source_cache_dir lwip "${VELMORA_LWIP_CACHE:-}")"
