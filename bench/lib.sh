# Shared by the bench scripts (sourced; needs `proto` set and root): a work
# folder removed on exit, the OpenVPN test server's namespace, the name
# server on the stack's default resolver addresses, and a core kept alive by
# an open standard input.
harness=tests/ovpn_harness/ovpn-harness
work=$(mktemp -d /tmp/velmora-bench.XXXXXX)
core_pid=
ref_ns=
bench_cleanup() {
  if [ -n "$core_pid" ]; then
    kill "$core_pid" 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
  fi
  if [ -n "$ref_ns" ]; then
    ip netns pids "$ref_ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ref_ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ref_ns"
  fi
  [ -f "$work/harness.env" ] && "$harness" down --state "$work/state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# The test server is one openvpn process sharing two cores with the bench's
# hundreds of clients. Whenever it waits for a CPU, the origin's TCP keeps
# filling its tun queue (Linux gives a tun device 500 packets) and the
# client's packets fill its UDP socket (the system's 208 KiB); beyond that
# they are dropped at the server, whatever the client, and the
# retransmission time-outs after the drops measure the server. A server with
# a CPU of its own drains both; a longer queue and 4 MiB socket buffers
# (as the client has) keep those drops out of the figures.
"$harness" up --proto "$proto" --sockbuf 4194304 --state "$work/state" --owner-pid $$ >"$work/harness.env"
# shellcheck disable=SC1091
. "$work/harness.env"
in_ns() { "$harness" exec --state "$work/state" -- "$@"; }
in_ns ip link set "vtun-$proto" txqueuelen 10000
in_ns ip addr add 8.8.8.8/32 dev lo
in_ns ip addr add 1.1.1.1/32 dev lo

# dnsmasq answering files.test and www.google.com with the service address;
# extra dnsmasq options as arguments. Returns once it and the web server on
# port 80 listen.
start_dns_and_wait() { # dnsmasq-options...
  ip netns exec "$NETNS" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$SERVICE_ADDR,8.8.8.8,1.1.1.1" --address="/files.test/$SERVICE_ADDR" \
    --address=/www.google.com/"$SERVICE_ADDR" "$@" \
    --user=root --pid-file="$work/dnsmasq.pid" >/dev/null 2>&1 &
  disown  # stopped with the namespace by `down`
  for _ in $(seq 1 100); do
    in_ns sh -c "ss -ltn | grep -q ':80 ' && ss -lun | grep -q ':53 '" && break
    sleep 0.1
  done
}

# Starts a core and waits for "connected"; sets core_pid and proxy.
start_core() { # path
  rm -f "$work/stdin" "$work/events"
  mkfifo "$work/stdin"
  "$1" -config "$CONFIG" <"$work/stdin" >"$work/events" 2>"$work/core.err" &
  core_pid=$!
  exec 3>"$work/stdin"
  for _ in $(seq 1 900); do
    grep -q '"state":"connected"' "$work/events" 2>/dev/null && break
    kill -0 "$core_pid" 2>/dev/null || { cat "$work/core.err" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '"state":"connected"' "$work/events" || { echo "core did not connect" >&2; exit 1; }
  proxy=$(sed -n 's/.*"addr":"\([^"]*\)".*"event":"listening".*/\1/p' "$work/events" | head -n1)
}

# The reference client: Debian's openvpn with a kernel TUN device, in a
# client namespace of its own that reaches the server's namespace over a veth
# pair, with routes through the tunnel to the service address and to the
# name server (8.8.8.8, which the namespace's resolv.conf names). Programs
# run there with `in_ref`. Sets core_pid to the openvpn process, which the
# caller stops with stop_core as it would a core.
in_ref() { ip netns exec "$ref_ns" "$@"; }
setup_reference() {
  ref_ns="velmora-bref-$SLOT"
  ip netns add "$ref_ns"
  in_ref ip link set lo up
  ip link add "vb$SLOT-c" netns "$ref_ns" type veth peer name "vb$SLOT-s" netns "$NETNS"
  in_ref ip addr add "10.202.$SLOT.1/30" dev "vb$SLOT-c"
  in_ref ip link set "vb$SLOT-c" up
  in_ns ip addr add "10.202.$SLOT.2/30" dev "vb$SLOT-s"
  in_ns ip link set "vb$SLOT-s" up
  in_ref ip route add "$SERVER_ADDR/32" via "10.202.$SLOT.2"
  mkdir -p "/etc/netns/$ref_ns"
  echo "nameserver 8.8.8.8" >"/etc/netns/$ref_ns/resolv.conf"
}
start_reference() {
  rm -f "$work/ref.log"
  # The same 4 MiB socket buffers the core asks for.
  ip netns exec "$ref_ns" openvpn --cd "$(dirname "$CONFIG")" --config "$CONFIG" --dev tun0 \
    --route-nopull --route "$SERVICE_ADDR" 255.255.255.255 --route 8.8.8.8 255.255.255.255 \
    --sndbuf 4194304 --rcvbuf 4194304 --verb 3 --log "$work/ref.log" </dev/null &
  core_pid=$!
  for _ in $(seq 1 900); do
    grep -q 'Initialization Sequence Completed' "$work/ref.log" 2>/dev/null && break
    kill -0 "$core_pid" 2>/dev/null || { cat "$work/ref.log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q 'Initialization Sequence Completed' "$work/ref.log" ||
    { echo "reference client did not connect" >&2; exit 1; }
}
