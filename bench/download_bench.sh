#!/usr/bin/env bash
# Download speed through velmoravpn-core's SOCKS5 proxy against the test
# OpenVPN server, next to the same download straight over the namespace link.
#
#   bench/download_bench.sh [--core PATH] [--proto udp|tcp] [--size-mib N] [--runs N]
#
# Needs root (the harness makes a network namespace). Prints each run, the
# median MiB/s of both and their ratio. Nothing leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

core=build/core/velmoravpn-core
proto=udp
size_mib=100
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --core) core=$2; shift 2 ;;
    --proto) proto=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--core PATH] [--proto udp|tcp] [--size-mib N] [--runs N]" >&2; exit 2 ;;
  esac
done
[ -x "$core" ] || { echo "no core at $core (build it first)" >&2; exit 1; }
. bench/lib.sh

# The file, an HTTP server on every address of the namespace, and the name
# server.
mkdir -p "$work/www"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/blob.bin"
ip netns exec "$NETNS" python3 -m http.server --bind 0.0.0.0 --directory "$work/www" 80 \
  >/dev/null 2>&1 &
disown  # stopped with the namespace by `down`
start_dns_and_wait

# The core, kept alive by an open standard input.
start_core "$core"

# Bytes per second of one download, as MiB/s.
speed() { # curl args...
  curl -sS --max-time 600 -o /dev/null -w '%{speed_download}\n' "$@" |
    awk '{ printf "%.2f\n", $1 / 1048576 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "download of $size_mib MiB, $runs runs each, proto $proto"
: >"$work/direct"
: >"$work/vpn"
for i in $(seq 1 "$runs"); do
  d=$(speed "http://$SERVER_ADDR/blob.bin")
  v=$(speed --socks5-hostname "$proxy" "http://files.test/blob.bin")
  echo "run $i: direct $d MiB/s, through the core $v MiB/s"
  echo "$d" >>"$work/direct"
  echo "$v" >>"$work/vpn"
done
md=$(median <"$work/direct")
mv=$(median <"$work/vpn")
echo "median direct: $md MiB/s"
echo "median through the core: $mv MiB/s"
awk -v v="$mv" -v d="$md" 'BEGIN { printf "ratio core/direct: %.3f\n", (d > 0 ? v / d : 0) }'
