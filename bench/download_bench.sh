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
harness=tests/ovpn_harness/ovpn-harness

work=$(mktemp -d /tmp/velmora-bench.XXXXXX)
core_pid=
cleanup() {
  [ -n "$core_pid" ] && kill "$core_pid" 2>/dev/null || true
  [ -f "$work/harness.env" ] && "$harness" down --state "$work/state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$harness" up --proto "$proto" --state "$work/state" --owner-pid $$ >"$work/harness.env"
# shellcheck disable=SC1091
. "$work/harness.env"
in_ns() { "$harness" exec --state "$work/state" -- "$@"; }

# The file, an HTTP server on every address of the namespace, and a DNS
# server on the stack's default resolver addresses (local to the namespace).
mkdir -p "$work/www"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/blob.bin"
in_ns ip addr add 8.8.8.8/32 dev lo
in_ns ip addr add 1.1.1.1/32 dev lo
ip netns exec "$NETNS" python3 -m http.server --bind 0.0.0.0 --directory "$work/www" 80 \
  >/dev/null 2>&1 &
disown  # stopped with the namespace by `down`
ip netns exec "$NETNS" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
  --listen-address="$SERVICE_ADDR,8.8.8.8,1.1.1.1" --address="/files.test/$SERVICE_ADDR" \
  --address=/www.google.com/"$SERVICE_ADDR" --user=root --pid-file="$work/dnsmasq.pid" \
  >/dev/null 2>&1 &
disown
for _ in $(seq 1 100); do
  in_ns sh -c "ss -ltn | grep -q ':80 ' && ss -lun | grep -q ':53 '" && break
  sleep 0.1
done

# The core, kept alive by an open standard input.
mkfifo "$work/stdin"
"$core" -config "$CONFIG" <"$work/stdin" >"$work/events" 2>"$work/core.err" &
core_pid=$!
exec 3>"$work/stdin"
for _ in $(seq 1 900); do
  grep -q '"state":"connected"' "$work/events" 2>/dev/null && break
  kill -0 "$core_pid" 2>/dev/null || { cat "$work/core.err" >&2; exit 1; }
  sleep 0.1
done
grep -q '"state":"connected"' "$work/events" || { echo "core did not connect" >&2; exit 1; }
proxy=$(sed -n 's/.*"addr":"\([^"]*\)".*"event":"listening".*/\1/p' "$work/events" | head -n1)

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
