#!/bin/sh
# A wireguard-go server in a network namespace of its own, for tests that cannot make one
# themselves (the Windows test programs under Wine start this as a Unix program).
#
#   wg_server.sh up NAME OCTET OUTFILE [onecpu]
#                                        make it; write the client's configuration to OUTFILE;
#                                        with onecpu, wireguard-go runs pinned to one CPU
#   wg_server.sh down NAME               remove everything that `up NAME` made
#
# NAME is "orvw" and 6 hex digits; OCTET (1-250) picks the veth subnet 10.234.OCTET.0/30 and the
# tunnel subnet 10.78.OCTET.0/24. The server forwards tunnel traffic to our side of the veth
# (10.234.OCTET.2), where the test itself answers, so no program runs inside the namespace but
# wireguard-go. OUTFILE gets "SKIP <reason>" when this machine cannot host the server.
set -u

state() { echo "/run/orvik-$1"; }

down() {
  n=$1
  d=$(state "$n")
  [ -f "$d/wg.pid" ] && kill "$(cat "$d/wg.pid")" 2>/dev/null
  [ -f "$d/octet" ] && ip route del "10.78.$(cat "$d/octet").0/24" 2>/dev/null
  ip netns del "$n" 2>/dev/null
  ip link del "${n}o" 2>/dev/null
  rm -rf "$d"
}

# Leftovers of test programs that died without `down`.
clean_stale() {
  for d in /run/orvik-orvw*; do
    [ -d "$d" ] || continue
    owner=$(cat "$d/owner" 2>/dev/null || echo 0)
    kill -0 "$owner" 2>/dev/null || down "${d#/run/orvik-}"
  done
}

write_out() {
  printf '%s\n' "$2" > "$1.tmp" && mv "$1.tmp" "$1"
}

up() {
  n=$1 o=$2 out=$3 pin=${4:-}
  case "$n" in orvw[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]) ;; *) echo "bad name" >&2; exit 2 ;; esac
  if [ "$(id -u)" != 0 ]; then write_out "$out" "SKIP needs root: network namespaces"; exit 0; fi
  for t in ip wg wireguard-go; do
    command -v "$t" >/dev/null || { write_out "$out" "SKIP needs $t"; exit 0; }
  done
  clean_stale
  d=$(state "$n")
  mkdir -p "$d" && chmod 700 "$d"
  echo "$PPID" > "$d/owner"
  echo "$o" > "$d/octet"
  fail() { write_out "$out" "FAIL $1"; down "$n"; exit 1; }

  ip netns add "$n" || fail "ip netns add"
  ip link add "${n}o" type veth peer name "${n}i" || fail "veth"
  ip link set "${n}i" netns "$n" || fail "veth into namespace"
  ip addr add "10.234.$o.2/30" dev "${n}o" && ip link set "${n}o" up || fail "our veth"
  ip -n "$n" addr add "10.234.$o.1/30" dev "${n}i" && ip -n "$n" link set "${n}i" up && ip -n "$n" link set lo up || fail "their veth"
  ip route add "10.78.$o.0/24" via "10.234.$o.1" || fail "route to the tunnel subnet"
  ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1 || fail "forwarding"

  set --
  if [ "$pin" = onecpu ]; then
    # The last CPU this script may run on.
    cpu=$(awk '/^Cpus_allowed_list/ { n = split($2, a, /[-,]/); print a[n] }' /proc/self/status)
    set -- taskset -c "$cpu"
  fi
  ip netns exec "$n" "$@" wireguard-go -f "${n}g" >/dev/null 2>&1 &
  echo $! > "$d/wg.pid"
  i=0
  until [ -S "/var/run/wireguard/${n}g.sock" ]; do
    i=$((i + 1)); [ $i -gt 100 ] && fail "wireguard-go did not start"
    sleep 0.05
  done
  (umask 077; wg genkey > "$d/server.key"; wg genkey > "$d/client.key")
  spub=$(wg pubkey < "$d/server.key")
  cpub=$(wg pubkey < "$d/client.key")
  ip netns exec "$n" wg set "${n}g" listen-port 51820 private-key "$d/server.key" \
    peer "$cpub" allowed-ips "10.78.$o.2/32" || fail "wg set"
  ip -n "$n" addr add "10.78.$o.1/24" dev "${n}g" && ip -n "$n" link set "${n}g" up || fail "tunnel address"

  write_out "$out" "[Interface]
PrivateKey = $(cat "$d/client.key")
Address = 10.78.$o.2/32
[Peer]
PublicKey = $spub
Endpoint = 10.234.$o.1:51820
EchoAddress = 10.234.$o.2"
}

case "${1:-}" in
  up) up "$2" "$3" "$4" "${5:-}" ;;
  down) down "$2" ;;
  *) echo "usage: $0 up NAME OCTET OUTFILE [onecpu] | down NAME" >&2; exit 2 ;;
esac
