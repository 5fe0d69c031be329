#!/usr/bin/env bash
# The end-to-end world: network namespaces with the client's PC, an ISP router, two WireGuard
# relays (wireguard-go, NAT toward the Internet side), a game server with UDP and TCP echo
# services, a DNS server for the games' login domains, and the panel simulator.
#
#   e2e/world.sh up BUILD_DIR     build the world (removes an earlier one with the same prefix)
#   e2e/world.sh down             remove it: processes, namespaces, files
#   e2e/world.sh client           start the client in the PC (after up)
#   e2e/world.sh relay-kill rN    end relay rN's server; relay-start rN starts it again
#
# OLW_PREFIX (default "olw") names the namespaces, OLW_DIR (default $TMPDIR/$OLW_PREFIX-world)
# holds the world's files; up writes $OLW_DIR/env with the addresses for the tests and the demo.
# OLW_DELAY (default 1) gives the links distances; OLW_DELAY=0 makes every link instant.
# OLW_RELAY_SRV_MS (default "10 10") gives each relay's one-way distance to the game server in
# ms, r1's then r2's (with OLW_DELAY=1), e.g. "30 5": the nearer relay is then the slower one
# for the game.
# OLW_BATCHED_RELAY=r1 or r2 serves that relay with our own batched relay (tools/bench-relay,
# from BUILD_DIR) instead of wireguard-go, for the benchmark; by default both are wireguard-go.
#
#   pc      192.168.50.2, 2001:db8:50::2      the client, game.exe, browser.exe, chrome.exe, panel-sim
#   isp     192.168.50.1 | 198.18.1.1 | 198.18.2.1 | 203.0.113.1
#   r1, r2  198.18.1.2, 198.18.2.2           wireguard-go on UDP 51820, tunnel 10.7.0.1/24; each
#           198.19.N.2 on a link of its own to the game server's network (its NAT keeps 198.18.N.2);
#           r1 gives the client 10.7.0.2 and MTU 1380, r2 10.7.0.3 and 1360, so that a switch
#           between them makes a new router that takes the flows over
#   srv     203.0.113.7 and 2001:db8:113::7 (game, UDP+TCP 7777), 203.0.113.8 (login server,
#           443, login.game.test), 203.0.113.53 and 2001:db8:113::53 (DNS); 198.19.1.1, 198.19.2.1 toward the relays
#
# Distances (round trips; a delayed link is two tap devices joined through vde_switch and
# wirefilter, as this kernel has no netem):
#   isp-srv  70 ms, +-8 ms jitter, 1 % loss    the congested direct route to the game server
#   isp-r1   15 ms      isp-r2   25 ms          PC to each relay
#   r1-srv   20 ms      r2-srv   20 ms          relays to the game server (a clean route; OLW_RELAY_SRV_MS)
# so the game's round trip is about 70 ms direct, 35 ms through r1 and 45 ms through r2.
set -euo pipefail

P=${OLW_PREFIX:-olw}
W=${OLW_DIR:-${TMPDIR:-/tmp}/$P-world}
DELAY=${OLW_DELAY:-1}
case "$DELAY" in
  0 | 1) ;;
  *) echo "world: OLW_DELAY is 0 (instant links) or 1 (distances), not \"$DELAY\"" >&2; exit 2 ;;
esac
read -r SRV_MS1 SRV_MS2 <<<"${OLW_RELAY_SRV_MS:-10 10}"
for ms in "$SRV_MS1" "$SRV_MS2"; do
  case "$ms" in
    '' | *[!0-9.]*) echo "world: OLW_RELAY_SRV_MS is two one-way delays in ms, not \"${OLW_RELAY_SRV_MS:-}\"" >&2; exit 2 ;;
  esac
done
BATCHED=${OLW_BATCHED_RELAY:-}
case "$BATCHED" in
  "" | r1 | r2) ;;
  *) echo "world: OLW_BATCHED_RELAY is r1 or r2, not \"$BATCHED\"" >&2; exit 2 ;;
esac
PC=$P-pc ISP=$P-isp R1=$P-r1 R2=$P-r2 SRV=$P-srv
ALL_NS=("$PC" "$ISP" "$R1" "$R2" "$SRV")

say() { echo "world: $*" >&2; }
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Starts a long-running process in a namespace; its pid goes to $W/pids.
spawn() {
  local ns=$1 log=$2; shift 2
  ip netns exec "$ns" "$@" >"$W/$log.log" 2>&1 &
  echo $! >>"$W/pids"
}
# The same for the vde programs, which end when their console (standard input) closes: theirs
# is a FIFO they hold open themselves for reading and writing, so it never ends and never
# carries anything.
spawn_held() {
  local ns=$1 log=$2; shift 2
  ip netns exec "$ns" "$@" 0<>"$W/vde/hold" >"$W/$log.log" 2>&1 &
  echo $! >>"$W/pids"
}

down() {
  if [ -f "$W/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$W/pids"
  fi
  for ns in "${ALL_NS[@]}"; do
    if ip netns list | grep -qw "$ns"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
  rm -f /var/run/wireguard/"$P"w1.sock /var/run/wireguard/"$P"w2.sock
  rm -rf "$W"
}

addr() { nsx "$1" ip addr add "$2" dev "$3" ${4:-}; }

link() {  # link NS_A IF_A NS_B IF_B
  ip -n "$1" link add "$2" type veth peer name "$4" netns "$3"
  ip -n "$1" link set "$2" up
  ip -n "$3" link set "$4" up
}

# far NS_A IF_A NS_B IF_B WIREFILTER_OPTIONS...: a link with a distance. Each side a tap device
# of its own vde_switch (started inside that namespace, where the tap then lives), the two
# switches joined by wirefilter, which delays and drops. Instant worlds get a veth pair.
VDE_N=0
far() {
  local a=$1 ia=$2 b=$3 ib=$4
  shift 4
  if [ "$DELAY" = 0 ]; then link "$a" "$ia" "$b" "$ib"; return; fi
  VDE_N=$((VDE_N + 1))
  local d=$W/vde/$VDE_N
  spawn_held "$a" "vde-$VDE_N-a" vde_switch -sock "$d.a" -tap "$ia"
  spawn_held "$b" "vde-$VDE_N-b" vde_switch -sock "$d.b" -tap "$ib"
  wait_for "the switch of $ia" test -S "$d.a/ctl"
  wait_for "the switch of $ib" test -S "$d.b/ctl"
  wait_for "the tap $ia" ip -n "$a" link show "$ia"
  wait_for "the tap $ib" ip -n "$b" link show "$ib"
  spawn_held "$a" "wirefilter-$VDE_N" wirefilter -v "$d.a:$d.b" "$@"
  wait_for "the wire $ia-$ib" grep -q starting "$W/wirefilter-$VDE_N.log"
  ip -n "$a" link set "$ia" up
  ip -n "$b" link set "$ib" up
}

wait_for() {  # wait_for WHAT COMMAND...: up to 10 s
  local what=$1; shift
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  say "timed out waiting for $what"
  return 1
}

# The relay's server (wireguard-go, or bench-relay for OLW_BATCHED_RELAY) and its interface;
# again after relay-kill, as a restarted server.
relay_wg() {  # relay_wg NS IFNAME KEYFILE rN
  local ns=$1 ifn=$2
  if [ "$4" = "$BATCHED" ]; then
    spawn "$ns" "bench-relay-$ifn" "$W/bin/bench-relay" --tun "$ifn" --private-key "$3" --listen-port 51820 \
      --peer "$(cat "$W/client.pub")" --allowed-ip 10.7.0.0/24
    echo $! >"$W/relay-$ifn.pid"
    wait_for "bench-relay $ifn" ip -n "$ns" link show "$ifn"
  else
    spawn "$ns" "wireguard-go-$ifn" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=verbose wireguard-go -f "$ifn"
    echo $! >"$W/relay-$ifn.pid"
    wait_for "wireguard-go $ifn" ip -n "$ns" link show "$ifn"
    nsx "$ns" wg set "$ifn" private-key "$3" listen-port 51820 \
      peer "$(cat "$W/client.pub")" allowed-ips 10.7.0.0/24
  fi
  nsx "$ns" ip addr add 10.7.0.1/24 dev "$ifn"
  nsx "$ns" ip link set "$ifn" mtu 1420 up
  if [ "$4" = "$BATCHED" ]; then
    # Receive packet steering, as relay hosts set it: what the relay writes to its device is
    # routed, NATed and carried on (here through the game server's whole TCP stack, on this one
    # host) on the other CPUs, one flow per CPU so in order, not in the relay's receive task.
    local cpus
    cpus=$(nproc)
    [ "$cpus" -le 32 ] || cpus=32
    nsx "$ns" sh -c "printf '%x' $(((1 << cpus) - 1)) >/sys/class/net/$ifn/queues/rx-0/rps_cpus"
  fi
}

relay() {  # relay NS IFNAME ADDR GW KEYFILE SRV_GW rN
  local ns=$1 ifn=$2
  nsx "$ns" ip route add default via "$4"
  # The game server's network over the relay's own link to it.
  nsx "$ns" ip route add 203.0.113.0/24 via "$6" dev eth1
  relay_wg "$ns" "$ifn" "$5" "$7"
  nsx "$ns" sysctl -qw net.ipv4.ip_forward=1
  nsx "$ns" nft -f - <<EOF
table ip nat {
  chain post {
    type nat hook postrouting priority 100;
    oifname "eth0" ip saddr 10.7.0.0/24 masquerade;
    oifname "eth1" ip saddr 10.7.0.0/24 snat to $3;
  }
}
EOF
}

scenario() {
  local c_priv r1_pub r2_pub
  c_priv=$(cat "$W/client.key") r1_pub=$(cat "$W/r1.pub") r2_pub=$(cat "$W/r2.pub")
  cat >"$W/scenario.json" <<EOF
{
  "users": [
    {"key": "demo-key-1", "phone": "09121234567", "name": "سارا", "plan": "gold",
     "expires_at": "2027-03-20T23:59:59+03:30", "used_bytes": 1073741824, "used_seconds": 5400, "allowed": true}
  ],
  "otp": {"test_mode": true, "code": "24680", "free_plan_for_new": true},
  "plans_enabled": true,
  "plans": [
    {"id": "free", "name": "رایگان", "days": 7, "monthly_gb": 2, "price_toman": 0, "free": true},
    {"id": "gold", "name": "طلایی", "days": 30, "monthly_gb": 50, "price_toman": 150000}
  ],
  "regions": [
    {"link_id": "r1", "exit": "Frankfurt", "region": "DE", "online": true, "endpoint": "198.18.1.2:51820",
     "tunnel": {"private_key": "$c_priv", "public_key": "$r1_pub", "address": "10.7.0.2/32",
                "dns": "203.0.113.53", "mtu": 1380, "endpoint": "198.18.1.2:51820", "keepalive": 25}},
    {"link_id": "r2", "exit": "Istanbul", "region": "TR", "online": true, "endpoint": "198.18.2.2:51820",
     "tunnel": {"private_key": "$c_priv", "public_key": "$r2_pub", "address": "10.7.0.3/32",
                "dns": "203.0.113.53", "mtu": 1360, "endpoint": "198.18.2.2:51820", "keepalive": 25}}
  ],
  "remote_config": {
    "games": [
      {"id": "demo", "name": "Demo Arena", "exe": ["game.exe", "chrome.exe"], "free": true, "mode": "full"},
      {"id": "login", "name": "Login Quest", "exe": ["login.exe"], "free": true, "mode": "smart",
       "login_domains": ["login.game.test"]}
    ],
    "blocked_apps": ["chrome.exe"],
    "flags": {"system_wide": true, "auto_switch": true},
    "min_app_version": "1.5.0"
  },
  "payments": {"authority_prefix": "A0000", "paid_after": 2},
  "payment_history": [],
  "version": {"latest_app_version": "1.6.0"},
  "files": {},
  "faults": {}
}
EOF
}

up() {
  local build=${1:?usage: world.sh up BUILD_DIR}
  build=$(cd "$build" && pwd)
  for f in app/OrvikLane tools/panel-sim/panel-sim tools/e2e-game/e2e-game; do
    [ -x "$build/$f" ] || { say "not built: $build/$f"; exit 1; }
  done
  local tools=(wireguard-go wg nft dnsmasq)
  [ "$DELAY" = 0 ] || tools+=(vde_switch wirefilter)
  for t in "${tools[@]}"; do
    command -v "$t" >/dev/null || { say "needs $t"; exit 1; }
  done
  down
  # A switch's socket path must fit a Unix socket address (108 bytes).
  if [ "$DELAY" != 0 ] && [ ${#W} -gt 80 ]; then say "OLW_DIR is too long for the switches' sockets: $W"; exit 1; fi
  mkdir -p "$W/bin" "$W/app" "$W/data" "$W/programdata" "$W/vde"
  mkfifo "$W/vde/hold"
  : >"$W/pids"
  # The client alone in its folder: without WinDivert.so beside it, it uses the built-in
  # capture layer.
  cp "$build/app/OrvikLane" "$W/app/OrvikLane"
  cp "$build/tools/panel-sim/panel-sim" "$W/bin/panel-sim"
  for name in game.exe login.exe browser.exe chrome.exe e2e-game; do
    cp "$build/tools/e2e-game/e2e-game" "$W/bin/$name"
  done
  if [ -n "$BATCHED" ]; then
    [ -x "$build/tools/bench-relay/bench-relay" ] || { say "not built: $build/tools/bench-relay/bench-relay"; exit 1; }
    cp "$build/tools/bench-relay/bench-relay" "$W/bin/bench-relay"
  fi

  for ns in "${ALL_NS[@]}"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  link "$ISP" i-pc "$PC" eth0
  # Delays per direction, so each round trip is twice the figure; the direct route's jitter is
  # uniform (+-4 ms each way) and each direction loses 0.5 %.
  far "$ISP" i-r1 "$R1" eth0 -d 7.5
  far "$ISP" i-r2 "$R2" eth0 -d 12.5
  far "$ISP" i-srv "$SRV" eth0 -d 35+4U -l 0.5
  far "$R1" eth1 "$SRV" s-r1 -d "$SRV_MS1"
  far "$R2" eth1 "$SRV" s-r2 -d "$SRV_MS2"
  nsx "$ISP" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  addr "$ISP" 192.168.50.1/24 i-pc
  addr "$ISP" 2001:db8:50::1/64 i-pc nodad
  addr "$ISP" 198.18.1.1/24 i-r1
  addr "$ISP" 198.18.2.1/24 i-r2
  addr "$ISP" 203.0.113.1/24 i-srv
  addr "$ISP" 2001:db8:113::1/64 i-srv nodad
  addr "$PC" 192.168.50.2/24 eth0
  addr "$PC" 2001:db8:50::2/64 eth0 nodad
  nsx "$PC" ip route add default via 192.168.50.1
  nsx "$PC" ip -6 route add default via 2001:db8:50::1
  addr "$R1" 198.18.1.2/24 eth0
  addr "$R2" 198.18.2.2/24 eth0
  addr "$R1" 198.19.1.2/24 eth1
  addr "$R2" 198.19.2.2/24 eth1
  for a in 203.0.113.7/24 203.0.113.8/24 203.0.113.53/24; do addr "$SRV" "$a" eth0; done
  addr "$SRV" 2001:db8:113::7/64 eth0 nodad
  addr "$SRV" 2001:db8:113::53/64 eth0 nodad
  addr "$SRV" 198.19.1.1/24 s-r1
  addr "$SRV" 198.19.2.1/24 s-r2
  nsx "$SRV" ip route add default via 203.0.113.1
  nsx "$SRV" ip -6 route add default via 2001:db8:113::1
  # Answers to a relay's public address take the relay's own link.
  nsx "$SRV" ip route add 198.18.1.2/32 via 198.19.1.2 dev s-r1
  nsx "$SRV" ip route add 198.18.2.2/32 via 198.19.2.2 dev s-r2

  umask 077
  wg genkey >"$W/client.key"
  wg pubkey <"$W/client.key" >"$W/client.pub"
  for r in r1 r2; do
    wg genkey >"$W/$r.key"
    wg pubkey <"$W/$r.key" >"$W/$r.pub"
  done
  umask 022
  relay "$R1" "${P}w1" 198.18.1.2 198.18.1.1 "$W/r1.key" 198.19.1.1 r1
  relay "$R2" "${P}w2" 198.18.2.2 198.18.2.1 "$W/r2.key" 198.19.2.1 r2

  spawn "$SRV" echo-game "$W/bin/e2e-game" serve 203.0.113.7 7777
  spawn "$SRV" echo-game6 "$W/bin/e2e-game" serve 2001:db8:113::7 7777
  spawn "$SRV" echo-login "$W/bin/e2e-game" serve 203.0.113.8 443
  spawn "$SRV" dnsmasq dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address=203.0.113.53 --listen-address=2001:db8:113::53 --user=root --pid-file="$W/dnsmasq.pid" \
    --address=/login.game.test/203.0.113.8 --address=/www.example.test/203.0.113.7 --log-queries \
    --log-facility=-
  # Programs in the PC resolve through it.
  mkdir -p "/etc/netns/$PC"
  echo "nameserver 203.0.113.53" >"/etc/netns/$PC/resolv.conf"

  scenario
  spawn "$PC" panel-sim "$W/bin/panel-sim" "$W/scenario.json" --listen 127.0.0.1:8780
  wait_for "panel-sim" nsx "$PC" "$W/bin/e2e-game" http GET 8780 /api/app/version
  wait_for "the game server" nsx "$PC" "$W/bin/e2e-game" tcp 203.0.113.7 7777

  # The client runs as root: its settings are in root's state folder under ProgramData.
  mkdir -p "$W/programdata/OrvikLane/users/0"
  echo '{"panel": "http://127.0.0.1:8780"}' >"$W/programdata/OrvikLane/users/0/settings.json"
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$W/token"
  cat >"$W/env" <<EOF
OLW_PC=$PC
OLW_ISP=$ISP
OLW_R1=$R1
OLW_R2=$R2
OLW_SRV=$SRV
OLW_BIN=$W/bin
OLW_TOKEN=$(cat "$W/token")
OLW_PANEL=http://127.0.0.1:8780
OLW_OTP=24680
OLW_DELAY=$DELAY
EOF
  say "up: namespaces ${ALL_NS[*]}; files in $W; $([ "$DELAY" = 0 ] && echo "instant links" || echo "links with distances")"
}

client() {
  [ -f "$W/env" ] || { say "the world is not up"; exit 1; }
  spawn "$PC" client env LOCALAPPDATA="$W/data" ProgramData="$W/programdata" HOME="$W/data" \
    "$W/app/OrvikLane" --no-window --token="$(cat "$W/token")"
  wait_for "the client's UI" nsx "$PC" "$W/bin/e2e-game" http GET 51888 /api/state "$(cat "$W/token")"
}

# relay-kill rN: the relay's server process dies (its interface goes with it); relay-start rN
# starts it again with the same key, as a restarted server that knows no session.
relay_ns() {
  case "$1" in
    r1) echo "$R1 ${P}w1" ;;
    r2) echo "$R2 ${P}w2" ;;
    *) say "no relay $1"; exit 2 ;;
  esac
}
relay_kill() {
  local ns ifn pid
  read -r ns ifn < <(relay_ns "$1")
  pid=$(cat "$W/relay-$ifn.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "/var/run/wireguard/$ifn.sock"
}
relay_start() {
  local ns ifn
  read -r ns ifn < <(relay_ns "$1")
  relay_wg "$ns" "$ifn" "$W/$1.key" "$1"
}

case "${1:-}" in
  up)
    shift
    # A world half made is removed again.
    trap 'rc=$?; if [ $rc -ne 0 ]; then say "up failed; removing the world"; down; fi' EXIT
    up "$@"
    ;;
  down) down ;;
  client) client ;;
  relay-kill) relay_kill "${2:?relay-kill r1|r2}" ;;
  relay-start) relay_start "${2:?relay-start r1|r2}" ;;
  *) echo "usage: e2e/world.sh up BUILD_DIR | down | client | relay-kill rN | relay-start rN" >&2; exit 2 ;;
esac
