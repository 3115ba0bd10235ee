#!/usr/bin/env bash
# The app's memory on Xvfb (the tests' display wrapper), in MiB:
#   rest     the home screen after consent, with the reference backend's
#            catalogue, once the start-up calls have settled: resident (RSS)
#            and proportional (PSS) size.
#   hostile  a backend whose every reply is HOSTILE_MIB MiB (default 96) of
#            filler: the peak resident size (VmHWM) while the app starts.
# Usage: bench/app_memory.sh [rest|hostile] [APP]   (APP: build/app/velmoravpn-app)
# SETTLE_S (default 20) is how long the app runs before it is measured;
# DETAIL=1 also lists the largest mappings.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-rest}
app=${2:-build/app/velmoravpn-app}
backend=${BACKEND:-build/tools/backend/velmora-backend}
settle=${SETTLE_S:-20}
hostile_mib=${HOSTILE_MIB:-96}

if [ "${VELMORA_BENCH_INNER:-}" != 1 ]; then
  export VELMORA_BENCH_INNER=1
  exec app/tests/a11y/run-under-session env QT_QPA_PLATFORM=xcb "$0" "$@"
fi

work=$(mktemp -d /tmp/velmora-memory.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
case "$mode" in
  rest)
    "$backend" --port "$port" --db "$work/backend.db" --seed tools/backend/seed.json \
      >"$work/backend.log" 2>&1 &
    ;;
  hostile)
    # Every reply: status 200, the length announced, then filler.
    python3 - "$port" "$hostile_mib" >"$work/backend.log" 2>&1 <<'EOF' &
import http.server, sys
size = int(sys.argv[2]) << 20
chunk = b"[" * (1 << 20)
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            for _ in range(size >> 20):
                self.wfile.write(chunk)
        except OSError:
            pass
    do_GET = do_POST = answer
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
    ;;
  *) echo "usage: $0 [rest|hostile] [APP]" >&2; exit 2 ;;
esac
pids+=($!)
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  sleep 0.1
done

# Consent given, so the app goes straight to the home screen.
mkdir -p "$work/store"
echo '{"isIntro": true}' >"$work/store/data.velmora.json"
VELMORA_API_BASE=http://127.0.0.1:$port VELMORA_STORE_DIR=$work/store VELMORA_SECRET_STORE=file \
  XDG_DATA_HOME=$work/data "$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
sleep "$settle"
if ! kill -0 "$app_pid" 2>/dev/null; then
  echo "app_memory: the app ended early:" >&2
  tail -20 "$work/app.log" >&2
  exit 1
fi
mib() { awk -v k="$1" '$1 == k":" { printf "%.0f", $2 / 1024 }' "$2"; }
rss=$(mib VmRSS /proc/$app_pid/status)
hwm=$(mib VmHWM /proc/$app_pid/status)
pss=$(mib Pss /proc/$app_pid/smaps_rollup)
echo "mode=$mode settle_s=$settle rss_mib=$rss pss_mib=$pss peak_rss_mib=$hwm"
# DETAIL=1: where the resident memory lies, largest first (KiB per mapping).
if [ -n "${DETAIL:-}" ]; then
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anon]" : $6) }
       $1 == "Rss:" { rss[name] += $2 }
       END { for (n in rss) print rss[n], n }' /proc/$app_pid/smaps | sort -rn | head -25
fi
