#!/usr/bin/env bash
# The whole path measured side by side in one network-namespace world (e2e/world.sh): the game's
# UDP round trip on the direct path, through a wireguard-go client using the same relay, and
# through OrvikLane ("full" mode); TCP bulk throughput through both; CPU time per tunnelled
# packet of each client; a perf profile of OrvikLane under bulk load when perf is there.
#
# TCP is measured through two relays: r1, Debian's wireguard-go as in every world (one datagram
# per system call: it is the ceiling of either client's TCP), and r2, which this world serves
# with our batched relay (tools/bench-relay, OLW_BATCHED_RELAY=r2), so that the clients' own
# speed shows; each relay's ratio is printed against the target, with each run's busiest thread
# of the client and of the relay. The TCP run through r2 also records the PC's and the game
# server's TCP counters (retransmits, reordering), and the batched relay's own capacity is
# measured last (bench-relay-load).
#
#   bench/e2e_bench.sh [BUILD_DIR]        (root; default build/linux-release, already built)
#
# The world is the one with distances (OLW_DELAY=1, world.sh's default: the direct route about
# 70 ms with jitter and loss, r1 15 ms away and 20 ms from the game server); OLW_DELAY=0 measures
# in instant links, where only the clients' own costs show (the CPU-bound comparison).
#
# BENCH_PACKETS (2000) datagrams of 120 bytes every BENCH_INTERVAL_MS (10) ms per path,
# BENCH_SECONDS (10) of TCP per path. Prints a Markdown section; raw figures stay in
# $OLW_DIR/results until the world is removed (BENCH_KEEP=1 keeps a copy in BUILD_DIR/e2e-bench).
# Each path's UDP flow is also measured unloaded and under a CPU hog (bench/e2e_hog.sh; BENCH_HOG=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  echo "e2e_bench: needs root (network namespaces, TUN devices and routes)" >&2
  exit 1
fi

BUILD=$(cd "${1:-build/linux-release}" && pwd)
N=${BENCH_PACKETS:-2000}
MS=${BENCH_INTERVAL_MS:-10}
SECS=${BENCH_SECONDS:-10}
IDLE=${BENCH_IDLE_SECONDS:-20}
export OLW_PREFIX=${OLW_PREFIX:-olb$$}
export OLW_DIR=${OLW_DIR:-${TMPDIR:-/tmp}/$OLW_PREFIX-world}
export OLW_BATCHED_RELAY=r2
for f in tools/e2e-game/e2e-load tools/bench-relay/bench-relay; do
  [ -x "$BUILD/$f" ] || { echo "e2e_bench: not built: $BUILD/$f" >&2; exit 1; }
done

GAME="203.0.113.7 7777"
SINK_PORT=7778
WGC=${OLW_PREFIX}wc  # the wireguard-go client's interface in the PC
pids=()
finish() {
  local rc=$?
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ "${BENCH_KEEP:-0}" = 1 ] && [ -d "$OLW_DIR/results" ]; then
    rm -rf "$BUILD/e2e-bench" && cp -r "$OLW_DIR/results" "$BUILD/e2e-bench"
  fi
  e2e/world.sh down || true
  exit $rc
}
trap finish EXIT
trap 'exit 130' INT TERM

say() { echo "e2e_bench: $*" >&2; }

e2e/world.sh up "$BUILD"
# shellcheck disable=SC1091
. "$OLW_DIR/env"
R=$OLW_DIR/results
mkdir -p "$R" "$OLW_DIR/load"
# The load programs under the game's file name, so that the client steers it like the game.
cp "$BUILD/tools/e2e-game/e2e-load" "$OLW_DIR/load/game.exe"
cp "$BUILD/tools/e2e-game/e2e-load" "$OLW_BIN/e2e-load"
ip netns exec "$OLW_SRV" "$OLW_BIN/e2e-load" sink 203.0.113.7 $SINK_PORT >"$OLW_DIR/sink.log" 2>&1 &
pids+=($!)

inpc() { ip netns exec "$OLW_PC" "$@"; }
api() { inpc "$OLW_BIN/e2e-game" http "$1" 51888 "$2" "$OLW_TOKEN" ${3:+"$3"}; }

# CPU of a process: utime+stime of all its threads in ticks; the sum of the live threads'
# schedstat (nanoseconds) only beside it, as it misses what ended threads spent.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
cpu_ticks() { sed 's/^.*) //' /proc/"$1"/stat | awk '{print $12 + $13}'; }
# A relay's UDP counters ("InDatagrams RcvbufErrors") and the CPU ticks of its processes: a
# relay that cannot keep up drops datagrams at its socket, and TCP through it slows for both.
relay_udp() { ip netns exec "$1" awk '/^Udp:/ && $2 ~ /^[0-9]/ {print $2, $6}' /proc/net/snmp; }
relay_ticks() { local t=0 p; for p in $(ip netns pids "$1"); do t=$((t + $(cpu_ticks "$p"))); done; echo "$t"; }
# Context switches of all its live threads: each wake-up of a sleeping thread is one.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {printf "%d", s}'; }

# The first answer through a relay (the tunnel's first handshake may take a moment): the game
# server sees the relay's public address (r1 198.18.1.2 by default).
warm() { inpc "$OLW_BIN/game.exe" udp $GAME 40 250 | grep -F -m1 "from=${1:-198.18.1.2}:" >/dev/null; }

# udp LABEL: N datagrams every MS ms, one flow; the answers' round trips to $R/udp-LABEL.
udp() { inpc "$OLW_DIR/load/game.exe" udp $GAME "$N" "$MS" >"$R/udp-$1" || true; }
# first LABEL: 20 new flows (new processes) of 3 datagrams: the first datagram of a flow against
# the third one, to $R/first-LABEL ("seq rtt" lines).
first() {
  : >"$R/first-$1"
  for _ in $(seq 20); do
    inpc "$OLW_DIR/load/game.exe" udp $GAME 3 100 | sed -n 's/.* seq=\([0-9]*\) rtt_ms=\(.*\)/\1 \2/p' >>"$R/first-$1" || true
  done
}
tcp() { inpc "$OLW_DIR/load/game.exe" send 203.0.113.7 $SINK_PORT "$SECS" >"$R/tcp-$1" 2>&1 || true; }
# Ticks of each thread of the given processes ("tid ticks", sorted), and the most that one
# thread used between two such lists: a thread near a whole core is the ceiling of its path.
thread_ticks() {
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do echo "${t##*/} $(sed 's/^.*) //' "$t/stat" 2>/dev/null | awk '{print $12 + $13}')"; done
  done | sort
}
busiest() { join "$1" "$2" | awk '{d = $3 - $2; if (d > m) m = d} END {print m + 0}'; }
# tcp_via LABEL PID RELAY_NS: the TCP run with the client's and the relay's CPU, their busiest
# threads and the relay's socket drops over it.
tcp_via() {
  local label=$1 pid=$2 ns=$3 c0 t0 c1 t1 r0 d0 r1 d1 rt0 rt1
  c0=$(cpu_ns "$pid") t0=$(cpu_ticks "$pid")
  read -r r0 d0 < <(relay_udp "$ns") && rt0=$(relay_ticks "$ns")
  thread_ticks "$pid" >"$R/threads0-$label"
  # shellcheck disable=SC2046
  thread_ticks $(ip netns pids "$ns") >"$R/relay-threads0-$label"
  tcp "$label"
  c1=$(cpu_ns "$pid") t1=$(cpu_ticks "$pid")
  read -r r1 d1 < <(relay_udp "$ns") && rt1=$(relay_ticks "$ns")
  thread_ticks "$pid" >"$R/threads1-$label"
  # shellcheck disable=SC2046
  thread_ticks $(ip netns pids "$ns") >"$R/relay-threads1-$label"
  echo "$((c1 - c0)) $((t1 - t0))" >"$R/cpu-tcp-$label"
  echo "$((r1 - r0)) $((d1 - d0)) $((rt1 - rt0))" >"$R/relay-tcp-$label"
  echo "$(busiest "$R/threads0-$label" "$R/threads1-$label") $(busiest "$R/relay-threads0-$label" "$R/relay-threads1-$label")" >"$R/busiest-$label"
}
# The TCP counters of the sender (the PC) and the receiver (the game server): "retransmitted
# segments, SACK reorderings, DSACKs received" of the PC and "out-of-order segments queued" of
# the server (/proc/net/snmp and /proc/net/netstat, as nstat reads them).
tcp_numbers() {
  { ip netns exec "$OLW_PC" cat /proc/net/snmp /proc/net/netstat; echo "--"; ip netns exec "$OLW_SRV" cat /proc/net/netstat; } |
    awk '/^--$/ {side = "s"; next}
      !($1 in names) {names[$1] = $0; next}
      {n = split(names[$1], k, " "); for (i = 2; i <= n; i++) v[(side ? side : "p") $1 k[i]] = $i; delete names[$1]}
      END {print v["pTcp:RetransSegs"] + 0, v["pTcpExt:TCPSACKReorder"] + 0, v["pTcpExt:TCPDSACKRecv"] + 0, v["sTcpExt:TCPOFOQueue"] + 0}'
}
tcp_counters() {  # tcp_counters LABEL COMMAND...: the counters' growth over COMMAND to $R/tcpstat-LABEL
  local label=$1 a b
  shift
  a=$(tcp_numbers)
  "$@"
  b=$(tcp_numbers)
  echo "$a $b" | awk '{print $5 - $1, $6 - $2, $7 - $3, $8 - $4}' >"$R/tcpstat-$label"
}

# The distribution by nearest rank: "min p10 p25 p50 p75 p90 p99 p99.9 max".
dist() {
  grep -o 'rtt_ms=[0-9.]*' "$R/udp-$1" | cut -d= -f2 | sort -n |
    awk '{v[NR] = $1} END {
      if (NR == 0) { print "- - - - - - - - -"; exit }
      n = split("0.10 0.25 0.50 0.75 0.90 0.99 0.999", q, " ")
      printf "%.3f", v[1]
      for (k = 1; k <= n; k++) printf " %.3f", v[int(q[k] * NR + 0.999)]
      printf " %.3f\n", v[NR] }'
}
# Percentiles by nearest rank over the rtt_ms of a file; "p50 p99 p99.9 max answered from".
stats() {
  local f=$R/udp-$1
  local from
  from=$(sed -n '1s/^from=\([^:]*\):.*/\1/p' "$f")
  grep -o 'rtt_ms=[0-9.]*' "$f" | cut -d= -f2 | sort -n |
    awk -v from="${from:-none}" '{v[NR] = $1} END {
      if (NR == 0) { print "- - - - 0 " from; exit }
      i50 = int(0.50 * NR + 0.999); i99 = int(0.99 * NR + 0.999); i999 = int(0.999 * NR + 0.999)
      printf "%.3f %.3f %.3f %.3f %d %s\n", v[i50], v[i99], v[i999], v[NR], NR, from }'
}
firststats() {  # "median of first datagrams, median of third datagrams"
  local f=$R/first-$1 a b
  a=$(awk '$1 == 0 {print $2}' "$f" | sort -n | awk '{v[NR] = $1} END {if (NR) printf "%.3f", v[int((NR + 1) / 2)]; else printf "-"}')
  b=$(awk '$1 == 2 {print $2}' "$f" | sort -n | awk '{v[NR] = $1} END {if (NR) printf "%.3f", v[int((NR + 1) / 2)]; else printf "-"}')
  echo "$a $b"
}
mbit() { sed -n 's/.*mbit_s=\([0-9.]*\).*/\1/p' "$R/tcp-$1" | head -1; }
# The loaded mode (hog_pair, hog_report): each path's game flow unloaded and under a CPU hog.
# shellcheck source=bench/e2e_hog.sh
. bench/e2e_hog.sh

# measure LABEL PID: the UDP run, first packets and TCP, with the process's CPU over each.
measure() {
  local label=$1 pid=$2 c0 t0 c1 t1 c2
  c0=$(cpu_ns "$pid") t0=$(cpu_ticks "$pid")
  udp "$label"
  c1=$(cpu_ns "$pid") t1=$(cpu_ticks "$pid")
  echo "$((c1 - c0)) $((t1 - t0))" >"$R/cpu-udp-$label"
  # What the client spends with no traffic (timers, keepalives, the pinger): over IDLE s as
  # measured, and scaled to the UDP run's length for the per-packet figures.
  local idle_s=$IDLE s0 s1
  t0=$(cpu_ticks "$pid") s0=$(switches "$pid")
  sleep "$idle_s"
  t1=$(cpu_ticks "$pid") s1=$(switches "$pid")
  echo "$(((t1 - t0) * N * MS / 1000 / idle_s))" >"$R/cpu-idle-$label"
  echo "$((t1 - t0)) $(awk -v n="$((s1 - s0))" -v s="$idle_s" 'BEGIN {printf "%.1f", n / s}')" >"$R/idle-$label"
  first "$label"
  tcp_via "$label" "$pid" "$OLW_R1"
}

say "direct path"
udp direct
first direct
tcp direct
hog_pair direct

say "wireguard-go client in the PC through r1"
ip netns exec "$OLW_PC" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$WGC" >"$OLW_DIR/wg-client.log" 2>&1 &
wgpid=$!
pids+=("$wgpid")
for _ in $(seq 100); do ip -n "$OLW_PC" link show "$WGC" >/dev/null 2>&1 && break; sleep 0.1; done
inpc wg set "$WGC" private-key "$OLW_DIR/client.key" \
  peer "$(cat "$OLW_DIR/r1.pub")" endpoint 198.18.1.2:51820 allowed-ips 203.0.113.7/32
inpc ip addr add 10.7.0.2/32 dev "$WGC"
# The same MTU as the client's tunnel in the world's scenario.
inpc ip link set "$WGC" mtu 1380 up
inpc ip route add 203.0.113.7/32 dev "$WGC"
warm || { say "the wireguard-go client's traffic never arrived from r1"; exit 1; }
measure wggo "$wgpid"
hog_pair wggo "$wgpid"
say "wireguard-go client through r2 (the batched relay)"
inpc wg set "$WGC" peer "$(cat "$OLW_DIR/r1.pub")" remove \
  peer "$(cat "$OLW_DIR/r2.pub")" endpoint 198.18.2.2:51820 allowed-ips 203.0.113.7/32
warm 198.18.2.2 || { say "the wireguard-go client's traffic never arrived from r2"; exit 1; }
tcp_counters wggo-r2 tcp_via wggo-r2 "$wgpid" "$OLW_R2"
kill "$wgpid" 2>/dev/null || true
wait "$wgpid" 2>/dev/null || true
inpc ip link del "$WGC" 2>/dev/null || true

say "OrvikLane, full mode, through r1"
e2e/world.sh client
client_pid=""
for p in $(ip netns pids "$OLW_PC"); do
  [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$OLW_DIR/app/OrvikLane" ] && client_pid=$p
done
[ -n "$client_pid" ] || { say "no client process"; exit 1; }
api POST /api/login '{"key":"demo-key-1"}' >/dev/null
api POST /api/region '{"link_id":"r1"}' >/dev/null
api POST /api/connect | grep -q '"state":"connected"' || { say "the client did not connect"; exit 1; }
warm || { say "the game's traffic never arrived from r1 through the client"; exit 1; }
measure orvik "$client_pid"
hog_pair orvik "$client_pid"
api GET /api/state >"$R/state-orvik.json" || true

# Where the client's time goes: perf over a UDP run at the game's rate and over a bulk transfer.
profile() {  # profile LABEL COMMAND...: perf of the client while COMMAND runs
  local label=$1
  shift
  perf record -o "$R/perf-$label.data" -q -p "$client_pid" >/dev/null 2>&1 &
  local perfpid=$!
  sleep 0.5
  "$@" >/dev/null
  kill -INT "$perfpid" 2>/dev/null || true
  wait "$perfpid" || true
  local clean=(sed -E 's/([[:space:]]+-)+[[:space:]]*$//; s/[[:space:]]+$//')
  {
    echo "by library:"
    perf report -i "$R/perf-$label.data" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | "${clean[@]}" | head -8 || true
    echo "by thread:"
    perf report -i "$R/perf-$label.data" --no-children --sort pid --stdio 2>/dev/null | grep -E '^ +[0-9]' | "${clean[@]}" | head -8 || true
    echo "by symbol (top 25):"
    perf report -i "$R/perf-$label.data" --no-children --sort dso,sym --stdio 2>/dev/null | grep -E '^ +[0-9]' | "${clean[@]}" | head -25 || true
  } >"$R/perf-$label.txt"
}
have_perf=0
if command -v perf >/dev/null && perf record -o "$R/perf-probe.data" -q -p "$client_pid" -- true >/dev/null 2>&1; then
  have_perf=1
  say "perf profiles of the client"
  profile udp inpc "$OLW_DIR/load/game.exe" udp $GAME 1000 "$MS"
  profile tcp tcp perf
fi
api POST /api/disconnect >/dev/null || true

say "OrvikLane, full mode, through r2 (the batched relay)"
api POST /api/region '{"link_id":"r2"}' >/dev/null
api POST /api/connect | grep -q '"state":"connected"' || { say "the client did not connect to r2"; exit 1; }
warm 198.18.2.2 || { say "the game's traffic never arrived from r2 through the client"; exit 1; }
tcp_counters orvik-r2 tcp_via orvik-r2 "$client_pid" "$OLW_R2"
[ "$have_perf" = 0 ] || profile tcpr2 tcp perf-r2
api POST /api/disconnect >/dev/null || true

# What the batched relay carries on its own: its peer's bulk as fast as bench-relay-load offers
# it (1420-byte packets to the relay's own address, past its TUN device), with the client's key.
# Instant worlds only: with distances the userspace links would be what is measured.
capacity() {
  local dev=${OLW_PREFIX}w2 x0 x1 r0 d0 r1 d1 t0 t1
  x0=$(ip netns exec "$OLW_R2" cat "/sys/class/net/$dev/statistics/rx_packets")
  read -r r0 d0 < <(relay_udp "$OLW_R2") && t0=$(relay_ticks "$OLW_R2")
  inpc "$BUILD/tools/bench-relay/bench-relay-load" --private-key "$OLW_DIR/client.key" --peer "$(cat "$OLW_DIR/r2.pub")" \
    --endpoint 198.18.2.2:51820 --from 10.7.0.2 --to 10.7.0.1:9 --size 1420 --seconds 3 >"$R/capacity" 2>&1 || true
  sleep 0.2
  x1=$(ip netns exec "$OLW_R2" cat "/sys/class/net/$dev/statistics/rx_packets")
  read -r r1 d1 < <(relay_udp "$OLW_R2") && t1=$(relay_ticks "$OLW_R2")
  echo "$((x1 - x0)) $((d1 - d0)) $((t1 - t0))" >>"$R/capacity"
}
if [ "${OLW_DELAY:-1}" = 0 ]; then
  say "the batched relay's own capacity"
  capacity
else
  echo "measured in the instant world only (OLW_DELAY=0)" >"$R/capacity"
fi

# The report.
read -r d50 d99 d999 dmax dn dfrom < <(stats direct)
read -r w50 w99 w999 wmax wn wfrom < <(stats wggo)
read -r o50 o99 o999 omax on ofrom < <(stats orvik)
read -r df1 df3 < <(firststats direct)
read -r wf1 wf3 < <(firststats wggo)
read -r of1 of3 < <(firststats orvik)
dt=$(mbit direct) wt=$(mbit wggo) ot=$(mbit orvik) wt2=$(mbit wggo-r2) ot2=$(mbit orvik-r2)
read -r wcpu wticks <"$R/cpu-udp-wggo"
read -r ocpu oticks <"$R/cpu-udp-orvik"
widle=$(cat "$R/cpu-idle-wggo") oidle=$(cat "$R/cpu-idle-orvik")
read -r wtcp wtcpt <"$R/cpu-tcp-wggo"
read -r otcp otcpt <"$R/cpu-tcp-orvik"
read -r _ wtcpt2 <"$R/cpu-tcp-wggo-r2" || wtcpt2=0
read -r _ otcpt2 <"$R/cpu-tcp-orvik-r2" || otcpt2=0
HZ=$(getconf CLK_TCK)
ms() { echo $(($1 * 1000 / HZ)); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b + 0 > 0 && a != "-") printf "%.2f", a / b; else printf "-"}'; }
# Per tunnelled packet from ticks: each answered round trip is two packets through the client.
perpkt() { awk -v c="$1" -v i="${2:-0}" -v n="$3" -v hz="$HZ" 'BEGIN {if (n > 0) printf "%.0f", (c - i) * 1e6 / hz / (2 * n); else printf "-"}'; }
permb() { awk -v c="$1" -v m="$2" -v s="$SECS" -v hz="$HZ" 'BEGIN {if (m + 0 > 0) printf "%.1f", c * 1000 / hz / (m * s / 8); else printf "-"}'; }
p99r=$(ratio "$o99" "$w99") tr=$(ratio "$ot" "$wt") tr2=$(ratio "$ot2" "$wt2")
p50r=$(ratio "$o50" "$w50") p999r=$(ratio "$o999" "$w999") maxr=$(ratio "$omax" "$wmax") f1r=$(ratio "$of1" "$wf1")
read -r widle20 wwake <"$R/idle-wggo"
read -r oidle20 owake <"$R/idle-orvik"
idlediff=$(( $(ms "$oidle20") - $(ms "$widle20") ))
relayrow() { read -r rin rdrop rticks <"$R/relay-tcp-$1" && awk -v i="$rin" -v d="$rdrop" -v t="$rticks" -v hz="$HZ" 'BEGIN {printf "%d ms, %d of %d (%.1f %%)", t * 1000 / hz, d, i + d, (i + d) ? 100 * d / (i + d) : 0}' || echo "-"; }
busyrow() { read -r c r <"$R/busiest-$1" && awk -v c="$c" -v r="$r" -v s="$SECS" -v hz="$HZ" 'BEGIN {printf "%.0f, %.0f", 100 * c / hz / s, 100 * r / hz / s}' || echo "-"; }
capline() {
  local sent mb secs rest dev drop ticks
  sent=$(sed -n 's/^packets=\([0-9]*\).*/\1/p' "$R/capacity") mb=$(sed -n 's/.*mbit_s=\([0-9.]*\).*/\1/p' "$R/capacity")
  secs=$(sed -n 's/.* secs=\([0-9.]*\).*/\1/p' "$R/capacity")
  read -r dev drop ticks < <(tail -1 "$R/capacity")
  [ -n "$sent" ] || { head -1 "$R/capacity"; return; }
  awk -v s="$sent" -v mb="$mb" -v d="$dev" -v x="$drop" -v t="$ticks" -v secs="$secs" -v hz="$HZ" 'BEGIN {
    printf "offered %.1f Mbit/s, %d of %d packets written to its TUN device, %d dropped at its socket, relay CPU %.2f cores", mb, d, s, x, t / hz / secs }'
}
verdict() { awk -v r="$1" -v lim="$2" -v dir="$3" 'BEGIN {if (r == "-") print "not measured"; else if ((dir == "max" && r <= lim) || (dir == "min" && r >= lim)) print "met"; else print "NOT met"}'; }

if [ "${OLW_DELAY:-1}" = 0 ]; then
  echo "World: instant links (OLW_DELAY=0)."
else
  echo "World: distances (OLW_DELAY=1): direct route 70 ms round trip +-8 ms, 1 % loss; r1 15 ms away, 20 ms from the game server."
fi
echo
cat <<EOF
| Path | UDP p50 (ms) | UDP p99 (ms) | p99.9 (ms) | max (ms) | answered / sent | seen by the server as | first datagram of a flow (median ms) | third datagram (median ms) | TCP (Mbit/s) |
|---|---|---|---|---|---|---|---|---|---|
| direct | $d50 | $d99 | $d999 | $dmax | $dn / $N | $dfrom | $df1 | $df3 | $dt |
| wireguard-go client, r1 | $w50 | $w99 | $w999 | $wmax | $wn / $N | $wfrom | $wf1 | $wf3 | $wt |
| OrvikLane, full mode, r1 | $o50 | $o99 | $o999 | $omax | $on / $N | $ofrom | $of1 | $of3 | $ot |

| Round trip distribution (ms) | min | p10 | p25 | p50 | p75 | p90 | p99 | p99.9 | max |
|---|---|---|---|---|---|---|---|---|---|
| direct | $(dist direct | tr ' ' '|' | sed 's/|/ | /g') |
| wireguard-go client, r1 | $(dist wggo | tr ' ' '|' | sed 's/|/ | /g') |
| OrvikLane, full mode, r1 | $(dist orvik | tr ' ' '|' | sed 's/|/ | /g') |

Targets (OrvikLane against the wireguard-go client in this run):

| | ratio or figure | target | |
|---|---|---|---|
| UDP p50 | $p50r | at most 1 | $(verdict "$p50r" 1 max) |
| UDP p99 | $p99r | at most 1 | $(verdict "$p99r" 1 max) |
| UDP p99.9 | $p999r | at most 1.3 | $(verdict "$p999r" 1.3 max) |
| UDP max | $maxr | at most 2 | $(verdict "$maxr" 2 max) |
| first datagram of a flow, median | $of1 ms, $f1r × | at most 2 ms and 2 × | $( [ "$(verdict "$of1" 2 max)" = met ] && [ "$(verdict "$f1r" 2 max)" = met ] && echo met || echo "NOT met") |
| CPU connected and idle over $IDLE s | $(ms "$oidle20") ms against $(ms "$widle20") ms: +$idlediff ms | at most +20 ms | $( [ "$idlediff" -le 20 ] && echo met || echo "NOT met") |
| wake-ups a second, idle (context switches of all threads) | $owake against $wwake | a few | |
| TCP bulk through r1 (wireguard-go relay) | $tr | at least 1.3 | $(verdict "$tr" 1.3 min) |
| TCP bulk through r2 (batched relay) | $tr2 | at least 1.3 | $(verdict "$tr2" 1.3 min) |

| Client CPU (utime+stime, /proc/PID/stat) | wireguard-go client | OrvikLane |
|---|---|---|
| UDP run | $(ms "$wticks") ms | $(ms "$oticks") ms |
| idle over the UDP run's time (no traffic; measured over $IDLE s) | $(ms "$widle") ms | $(ms "$oidle") ms |
| per tunnelled packet (2 per answered round trip) | $(perpkt "$wticks" 0 "$wn") µs | $(perpkt "$oticks" 0 "$on") µs |
| per tunnelled packet, idle time taken off | $(perpkt "$wticks" "$widle" "$wn") µs | $(perpkt "$oticks" "$oidle" "$on") µs |
| TCP run | $(ms "$wtcpt") ms | $(ms "$otcpt") ms |
| TCP run, per MB sent | $(permb "$wtcpt" "$wt") ms | $(permb "$otcpt" "$ot") ms |
| relay r1 in the TCP run: CPU, datagrams dropped at its socket | $(relayrow wggo) | $(relayrow orvik) |
| (live threads' schedstat: UDP, TCP) | $((wcpu / 1000000)), $((wtcp / 1000000)) ms | $((ocpu / 1000000)), $((otcp / 1000000)) ms |

$N datagrams of 120 bytes every $MS ms per path; $SECS s of TCP per path; CPU in ticks of 1/$HZ s.

TCP bulk through each relay ($SECS s each; relay CPU: utime+stime of all the relay's processes over the run; drops: RcvbufErrors at its socket):

| Relay | wireguard-go client (Mbit/s) | OrvikLane (Mbit/s) | ratio | relay CPU, drops: wireguard-go client | relay CPU, drops: OrvikLane | client CPU per MB: wireguard-go, OrvikLane | busiest thread, % of a core: client, relay (wireguard-go client; OrvikLane) |
|---|---|---|---|---|---|---|---|
| r1, wireguard-go | $wt | $ot | $tr | $(relayrow wggo) | $(relayrow orvik) | $(permb "$wtcpt" "$wt"), $(permb "$otcpt" "$ot") ms | $(busyrow wggo); $(busyrow orvik) |
| r2, bench-relay (batched) | $wt2 | $ot2 | $tr2 | $(relayrow wggo-r2) | $(relayrow orvik-r2) | $(permb "$wtcpt2" "$wt2"), $(permb "$otcpt2" "$ot2") ms | $(busyrow wggo-r2); $(busyrow orvik-r2) |

| TCP counters of the run through r2 (nstat) | retransmitted segments | SACK reorderings | DSACKs received | out-of-order segments queued by the server |
|---|---|---|---|---|
| wireguard-go client | $(tr ' ' '|' <"$R/tcpstat-wggo-r2" 2>/dev/null | sed 's/|/ | /g') |
| OrvikLane | $(tr ' ' '|' <"$R/tcpstat-orvik-r2" 2>/dev/null | sed 's/|/ | /g') |

The batched relay alone (bench-relay-load, 3 s as fast as it sends, 1420-byte packets): $(capline)
EOF
for label in udp tcp tcpr2; do
  [ -s "$R/perf-$label.txt" ] || continue
  echo
  case $label in
    udp) echo "OrvikLane over 1000 datagrams at the same rate (perf, self time):" ;;
    tcp) echo "OrvikLane under bulk load through r1 (perf, self time):" ;;
    tcpr2) echo "OrvikLane under bulk load through r2, the batched relay (perf, self time):" ;;
  esac
  echo
  echo '```'
  cat "$R/perf-$label.txt"
  echo '```'
done
hog_report
