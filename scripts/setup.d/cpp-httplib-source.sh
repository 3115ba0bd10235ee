#!/usr/bin/env bash
# Fetches and unpacks Debian's cpp-httplib source package for the Windows
# cross-build, whose tests need the whole single-header library (Debian's
# binary package ships a header that leaves the definitions to its Linux
# shared library). Never committed; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/setup.d/lib/source-package.bash

fetch_source_package cpp-httplib httplib.h \
  "$(source_cache_dir cpp-httplib "${VELMORA_HTTPLIB_CACHE:-}")"
