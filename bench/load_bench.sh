#!/usr/bin/env bash
# velmoravpn-core under load against the test OpenVPN server: one large
# download and many parallel small ones by host name, through the SOCKS5
# proxy. Several builds of the core can be compared in one run, and with
# --reference Debian's openvpn client with a kernel TUN device (in a client
# namespace of its own, names looked up through the tunnel) beside them;
# their turns are interleaved so that other load on the machine hits them
# alike.
#
#   bench/load_bench.sh [--core [LABEL=]PATH]... [--reference] [--proto udp|tcp]
#                       [--runs N] [--size-mib N] [--parallel N] [--small-kib N] [--detail]
#                       [--profile DIR]
#
# Per client and run it prints:
#   single: MiB/s of one download and the client's CPU seconds (user +
#           system from /proc) per 100 MiB downloaded;
#   parallel: how many downloads arrived intact (SHA-256), the wall time,
#           the client's CPU seconds per 100 MiB, its peak thread count and
#           its peak RSS (VmHWM, over the whole run of that client).
# The parallel downloads are one curl process (--parallel) for every
# client alike, so the figures are the clients' rather than process
# start-up's. Then the median of every figure per client, and each one's
# medians against the first's. With --detail, each parallel turn also prints where its
# wall time went: the downloads' completion times (median, 90th percentile,
# slowest, how many took over 5 s), the datagrams the system dropped at
# full receive buffers on this side (the core's socket) and the origin's
# TCP retransmissions, time-outs and resent SYN-ACKs. With --profile, the
# first run records where each client's CPU went during its single download
# (`perf record -g` into DIR/LABEL.perf.data; `perf report -i` reads it, by
# thread with `--sort pid`) and counts its system calls (DIR/LABEL.syscalls,
# `perf trace -s`, in a separate download of the same file so that counting
# does not slow the profiled one). Needs root (the harness makes a network namespace).
# Nothing leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=()
proto=udp
runs=3
size_mib=100
parallel=200
small_kib=1024
detail=
reference=
profile=
while [ $# -gt 0 ]; do
  case "$1" in
    --core) cores+=("$2"); shift 2 ;;
    --proto) proto=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --small-kib) small_kib=$2; shift 2 ;;
    --detail) detail=1; shift ;;
    --reference) reference=1; shift ;;
    --profile) profile=$2; shift 2 ;;
    *)
      echo "usage: $0 [--core [LABEL=]PATH]... [--reference] [--proto udp|tcp] [--runs N]" \
        "[--size-mib N] [--parallel N] [--small-kib N] [--detail] [--profile DIR]" >&2
      exit 2 ;;
  esac
done
if [ -n "$profile" ]; then
  command -v perf >/dev/null || { echo "--profile needs perf (Debian: linux-perf)" >&2; exit 1; }
  mkdir -p "$profile"
  profile=$(cd "$profile" && pwd)
fi
[ ${#cores[@]} -gt 0 ] || cores=("build=build/core/velmoravpn-core")
labels=()
paths=()
[ -z "$reference" ] || cores+=("openvpn=@reference")
for c in "${cores[@]}"; do
  if [[ $c == *=* ]]; then
    labels+=("${c%%=*}")
    paths+=("${c#*=}")
  else
    labels+=("$(basename "$c")")
    paths+=("$c")
  fi
done
for p in "${paths[@]}"; do
  [ "$p" = @reference ] || [ -x "$p" ] || { echo "no core at $p (build it first)" >&2; exit 1; }
done
hz=$(getconf CLK_TCK)

. bench/lib.sh

# The files, an HTTP server on every address of the namespace, and the name
# server, whose answers carry a TTL of 300 s, as real names do.
mkdir -p "$work/www"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
head -c "$((small_kib * 1024))" /dev/urandom >"$work/www/small.bin"
small_sum=$(sha256sum "$work/www/small.bin" | cut -c1-64)
# `python3 -m http.server` listens with a backlog of 5: most of 200 SYNs
# arriving together would be dropped by the server's kernel and retried
# seconds later, which measures the server rather than the core. Real web
# servers listen with a backlog of hundreds.
ip netns exec "$NETNS" python3 -c '
import functools, http.server, sys
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 1024
    daemon_threads = True
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
Server(("0.0.0.0", 80), handler).serve_forever()
' "$work/www" >/dev/null 2>&1 &
disown  # stopped with the namespace by `down`
start_dns_and_wait --local-ttl=300 --dns-forward-max=1000
[ -z "$reference" ] || setup_reference
# One curl for all parallel downloads, the same for every client.
for i in $(seq 1 "$parallel"); do
  printf 'url = "http://files.test/small.bin"\noutput = "%s/par/%d"\n' "$work" "$i"
done >"$work/parallel.curl"

cpu_ticks() { # pid -> utime + stime in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
status_field() { # pid field -> value (first number)
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}
now() { date +%s.%N; }
rcvbuf_errors() { # [ns-prefix...] -> the client's namespace's UDP datagrams dropped at a full receive buffer
  "$@" cat /proc/net/snmp | awk '$1 == "Udp:" { if (!h) { for (i = 2; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 }
       else print $c }'
}
origin_tcp() { # the server namespace's counters: retransmitted segments, time-outs, SYN-ACKs resent
  in_ns nstat -az TcpRetransSegs TcpExtTCPTimeouts TcpExtTCPSynRetrans 2>/dev/null |
    awk '$1 == "TcpRetransSegs" { r = $2 } $1 == "TcpExtTCPTimeouts" { t = $2 }
         $1 == "TcpExtTCPSynRetrans" { s = $2 } END { print r + 0, t + 0, s + 0 }'
}

stop_core() {
  exec 3>&-  # closing stdin ends the core
  for _ in $(seq 1 100); do
    kill -0 "$core_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$core_pid" 2>/dev/null || true
  wait "$core_pid" 2>/dev/null || true
  core_pid=
}

# One turn of one client; appends "mibs cpu100 intact wall pcpu100 threads rss_mib" to $1.
turn() { # results-file path [profile-label]
  local via=() how=()
  if [ "$2" = @reference ]; then
    start_reference
    via=(in_ref)
    how=(--noproxy '*')
  else
    start_core "$2"
    how=(--socks5-hostname "$proxy")
  fi
  local c0 c1 t0 t1 speed perf_pid=
  if [ -n "${3:-}" ]; then
    perf record -g -p "$core_pid" -o "$profile/$3.perf.data" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5  # perf attaches
  fi
  c0=$(cpu_ticks "$core_pid")
  speed=$("${via[@]}" curl "${how[@]}" -sS --max-time 600 -o /dev/null -w '%{speed_download}' \
    "http://files.test/big.bin")
  c1=$(cpu_ticks "$core_pid")
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    perf trace -s -p "$core_pid" -o "$profile/$3.syscalls" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
    "${via[@]}" curl "${how[@]}" -sS --max-time 600 -o /dev/null "http://files.test/big.bin"
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
  fi
  local mibs cpu100
  mibs=$(awk -v s="$speed" 'BEGIN { printf "%.2f", s / 1048576 }')
  cpu100=$(awk -v d="$((c1 - c0))" -v hz="$hz" -v m="$size_mib" \
    'BEGIN { printf "%.3f", d / hz * 100 / m }')

  # Parallel downloads by name; a sampler follows the thread count.
  rm -rf "$work/par"
  mkdir -p "$work/par"
  : >"$work/threads"
  ( while kill -0 "$core_pid" 2>/dev/null; do
      status_field "$core_pid" Threads >>"$work/threads" 2>/dev/null || true
      sleep 0.02
    done ) &
  local sampler=$!
  local drops0 tcp0
  drops0=$(rcvbuf_errors "${via[@]}")
  tcp0=$(origin_tcp)
  c0=$(cpu_ticks "$core_pid")
  t0=$(now)
  # All at once from one curl; the files are checked once the clock has
  # stopped. (A process per download spent more of the wall time starting
  # up than either client spent downloading.)
  "${via[@]}" curl "${how[@]}" -sS --max-time 300 --parallel --parallel-immediate --parallel-max "$parallel" \
    -w '%{time_total}\n' -K "$work/parallel.curl" >"$work/times" 2>"$work/par.err" || true
  t1=$(now)
  c1=$(cpu_ticks "$core_pid")
  local threads rss intact wall pcpu100
  threads=$(sort -n "$work/threads" | tail -n1)
  rss=$(status_field "$core_pid" VmHWM)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  intact=$(cd "$work/par" && sha256sum -- * 2>/dev/null | grep -c "^$small_sum " || true)
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  pcpu100=$(awk -v d="$((c1 - c0))" -v hz="$hz" -v n="$parallel" -v k="$small_kib" \
    'BEGIN { printf "%.3f", d / hz * 100 / (n * k / 1024) }')
  if [ -n "$detail" ]; then
    local drops1 tcp1
    drops1=$(rcvbuf_errors "${via[@]}")
    tcp1=$(origin_tcp)
    sort -g "$work/times" | awk -v d="$((drops1 - drops0))" -v a="$tcp0" -v b="$tcp1" '
      { v[NR] = $1; if ($1 > 5) slow++ }
      END { split(a, x, " "); split(b, y, " ")
            printf "  detail: downloads median %.2f p90 %.2f max %.2f s, %d over 5 s; " \
                   "core-side UDP drops %d; origin retransmits %d, time-outs %d, SYN-ACKs resent %d\n",
                   v[int((NR + 1) / 2)], v[int(NR * 0.9 + 0.5)], v[NR], slow, d,
                   y[1] - x[1], y[2] - x[2], y[3] - x[3] }' >"$work/detail"
  fi
  if [ "$2" = @reference ]; then
    kill "$core_pid" 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
    core_pid=
  else
    stop_core
  fi
  echo "$mibs $cpu100 $intact $wall $pcpu100 $threads $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" >>"$1"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$2" '{ print $c }' "$1" | median; }

echo "proto $proto, $runs runs; single: $size_mib MiB; parallel: $parallel x $small_kib KiB by name"
n=${#paths[@]}
for k in $(seq 0 $((n - 1))); do : >"$work/res.$k"; done
for r in $(seq 1 "$runs"); do
  for j in $(seq 0 $((n - 1))); do
    # Alternate the order from run to run.
    if [ $((r % 2)) -eq 0 ]; then k=$((n - 1 - j)); else k=$j; fi
    turn "$work/res.$k" "${paths[$k]}" "$([ -n "$profile" ] && [ "$r" = 1 ] && echo "${labels[$k]}")"
    read -r mibs cpu100 intact wall pcpu100 threads rss < <(tail -n1 "$work/res.$k")
    printf 'run %d %-12s single %7s MiB/s %6s CPU-s/100MiB | parallel %3s/%s intact %6s s %6s CPU-s/100MiB %4s threads %6s MiB RSS\n' \
      "$r" "${labels[$k]}" "$mibs" "$cpu100" "$intact" "$parallel" "$wall" "$pcpu100" "$threads" "$rss"
    if [ -n "$detail" ]; then cat "$work/detail"; echo "  load: $(cut -d' ' -f1-3 /proc/loadavg)"; fi
  done
done

echo "medians:"
declare -A base
for k in $(seq 0 $((n - 1))); do
  f="$work/res.$k"
  m_mibs=$(col "$f" 1); m_cpu=$(col "$f" 2); m_intact=$(col "$f" 3); m_wall=$(col "$f" 4)
  m_pcpu=$(col "$f" 5); m_threads=$(col "$f" 6); m_rss=$(col "$f" 7)
  printf '%-12s single %7s MiB/s %6s CPU-s/100MiB | parallel %5s/%s intact %6s s %6s CPU-s/100MiB %6s threads %6s MiB RSS\n' \
    "${labels[$k]}" "$m_mibs" "$m_cpu" "$m_intact" "$parallel" "$m_wall" "$m_pcpu" "$m_threads" "$m_rss"
  if [ "$k" -eq 0 ]; then
    base=([mibs]=$m_mibs [cpu]=$m_cpu [wall]=$m_wall [pcpu]=$m_pcpu)
  else
    awk -v a="$m_mibs" -v b="${base[mibs]}" -v c="$m_cpu" -v d="${base[cpu]}" \
      -v e="$m_wall" -v f="${base[wall]}" -v g="$m_pcpu" -v h="${base[pcpu]}" -v l="${labels[$k]}" \
      -v l0="${labels[0]}" 'function q(x, y) { return y > 0 ? sprintf("%.2f", x / y) : "-" }
      BEGIN { printf "%s / %s: MiB/s %s, CPU per 100 MiB %s, parallel wall %s, parallel CPU %s\n",
              l, l0, q(a, b), q(c, d), q(e, f), q(g, h) }'
  fi
done
