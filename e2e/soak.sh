#!/usr/bin/env bash
# The whole client for a long while in the namespace world (instant links): a game flow and the
# page's polling run all along, while the client goes through one disruption after another:
# disconnect and connect, a game switched off and on, a server switch, panel faults, a relay
# restarted (wireguard-go killed and started again), a loss burst, sign-out and sign-in.
#
#   e2e/soak.sh BUILD_DIR [MINUTES]       (root; default 20 minutes)
#
# Every 10 s it samples the client's resident memory, open descriptors and threads; after each
# step, once the game flow is back, it takes a checkpoint (the least of three quick samples, so a
# request in flight does not count). It fails when the client ends, when the game flow does not
# resume after a step, when a step's resident memory grows by more than 2 MB over that step's
# first checkpoint after the first minute, or when its descriptors or threads exceed that step's
# first checkpoint (what a step ends at: the lesser of its last two checkpoints). Samples,
# checkpoints and the logs (the client's app.log among them) stay in $SOAK_OUT (default
# build/soak). SOAK_STEPS keeps only the named steps of each cycle (see cycleStep).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:?usage: e2e/soak.sh BUILD_DIR [MINUTES]}
MINUTES=${2:-20}
# A world of this run's own (named after its process), so that soaks and tests run side by side.
export OLW_PREFIX=${OLW_PREFIX:-ols$$} OLW_DELAY=0
export OLW_DIR=${OLW_DIR:-${TMPDIR:-/tmp}/$OLW_PREFIX-world}
OUT=${SOAK_OUT:-build/soak}
W=$OLW_DIR

[ "$(id -u)" = 0 ] || { echo "soak: needs root (network namespaces)" >&2; exit 1; }
rm -rf "$OUT"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

say() { echo "soak: $(printf '%4d' "$(elapsed)")s $*" >&2; }
START=$(date +%s)
elapsed() { echo $(($(date +%s) - START)); }
FAILS=0
failed() { say "FAIL: $*"; FAILS=$((FAILS + 1)); echo "FAIL $*" >>"$OUT/report.txt"; }

helpers=()
finish() {
  trap - EXIT INT TERM
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
  cp "$W"/client.log "$W"/panel-sim.log "$OUT/" 2>/dev/null || true
  find "$W/data" -name app.log -exec cp {} "$OUT/" \; 2>/dev/null || true  # the client's own log
  e2e/world.sh down || true
}
trap finish EXIT
trap 'exit 130' INT TERM

e2e/world.sh up "$BUILD"
# shellcheck disable=SC1091
. "$W/env"
# The client as world.sh starts it, with glibc's allocator kept from hoarding (one arena, a fixed
# threshold for returning large blocks), so that its resident memory follows what it holds.
ip netns exec "$OLW_PC" env LOCALAPPDATA="$W/data" ProgramData="$W/programdata" HOME="$W/data" \
  MALLOC_ARENA_MAX=1 MALLOC_MMAP_THRESHOLD_=131072 MALLOC_TRIM_THRESHOLD_=131072 \
  "$W/app/OrvikLane" --no-window --token="$OLW_TOKEN" >"$W/client.log" 2>&1 &
CLIENT=$!
echo "$CLIENT" >>"$W/pids"
for _ in $(seq 100); do
  ip netns exec "$OLW_PC" "$OLW_BIN/e2e-game" http GET 51888 /api/state "$OLW_TOKEN" >/dev/null 2>&1 && break
  sleep 0.1
done
[ "$(cat "/proc/$CLIENT/comm" 2>/dev/null)" = OrvikLane ] || { echo "soak: no client process" >&2; exit 1; }

inpc() { ip netns exec "$OLW_PC" "$@"; }
api() { inpc "$OLW_BIN/e2e-game" http "$1" 51888 "$2" "$OLW_TOKEN" "${3:-}"; }
sim() { inpc "$OLW_BIN/e2e-game" http POST 8780 "$1" "" "$2" >/dev/null; }
alive() { [ -d "/proc/$CLIENT" ] && [ "$(cat "/proc/$CLIENT/comm" 2>/dev/null)" = OrvikLane ]; }

# One sample: resident KiB, open descriptors, threads.
sample() {
  local rss fds thr
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$CLIENT/status" 2>/dev/null) || return 1
  fds=$(ls "/proc/$CLIENT/fd" 2>/dev/null | wc -l)
  thr=$(ls "/proc/$CLIENT/task" 2>/dev/null | wc -l)
  [ -n "$rss" ] && echo "$rss $fds $thr"
}

# The game: 20 datagrams a second to the game server, each answer naming the address it came from.
GAME=$OUT/game.log
inpc "$OLW_BIN/game.exe" udp 203.0.113.7 7777 0 50 >"$GAME" 2>&1 &
GAMEPID=$!
helpers+=($GAMEPID)
# The game ends by itself only when its log cannot be written (a full disk): no fault of the client's.
gameAlive() { kill -0 "$GAMEPID" 2>/dev/null; }
# The page's polling: four state requests a second.
(while :; do api GET /api/state >/dev/null 2>&1 || true; sleep 0.25; done) &
helpers+=($!)
# The samples, every 10 s.
echo "t_s rss_kib fds threads" >"$OUT/samples.txt"
(while :; do s=$(sample) || break; echo "$(elapsed) $s" >>"$OUT/samples.txt"; sleep 10; done) &
helpers+=($!)
echo "t_s step rss_kib fds threads" >"$OUT/checkpoints.txt"

lastSeq() { awk '/seq=/ {for (i = 1; i <= NF; i++) if ($i ~ /^seq=/) s = substr($i, 5)} END {print s + 0}' "$GAME"; }
# resumed FROM: an answer to a datagram sent after now comes back from FROM within 60 s.
resumed() {
  local from=$1 after
  after=$(lastSeq)
  for _ in $(seq 600); do
    alive && gameAlive || return 1
    if awk -v f="from=$from" -v a="$after" 'index($0, f) == 1 { for (i = 1; i <= NF; i++) if ($i ~ /^seq=/ && substr($i, 5) + 0 > a) found = 1 } END { exit !found }' "$GAME"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
DIRECT=192.168.50.2:
relay() { echo "198.18.${1#r}.2:"; }

LINK=r1  # the server the client uses while connected
# The server of the connection, from the state document's "connected" member.
state() { api GET /api/state 2>/dev/null | grep -o '"connected":{[^}]*}' | grep -o '"link_id":"r[12]"' | cut -d'"' -f4; }

# step NAME WANT COMMAND...: runs one disruption, waits for the game flow to come back through
# WANT (an address prefix), then takes the step's checkpoint.
step() {
  local name=$1 want=$2
  shift 2
  if ! "$@" >>"$OUT/steps.log" 2>&1; then failed "$name: the step itself failed"; fi
  if ! alive; then failed "$name: the client ended"; return 1; fi
  if ! gameAlive; then failed "$name: the game ended (its log: $GAME)"; return 1; fi
  local back="back through $want" best="" s
  if ! resumed "$want"; then
    gameAlive || { failed "$name: the game ended (its log: $GAME)"; return 1; }
    failed "$name: the game flow did not resume through $want"
    back="not back"
  fi
  for _ in 1 2 3; do
    sleep 0.5
    s=$(sample) || { failed "$name: the client ended"; return 1; }
    if [ -z "$best" ] || [ "${s%% *}" -lt "${best%% *}" ]; then best=$s; fi
  done
  echo "$(elapsed) $name $best" >>"$OUT/checkpoints.txt"
  say "$name: $back ($best)"
}

connect() { api POST /api/connect '{}' | grep -q '"state":"connected"'; }
disconnect() { api POST /api/disconnect '{}' >/dev/null; }
signIn() { api POST /api/login '{"key":"demo-key-1"}' >/dev/null && connect; }
signOut() { api POST /api/logout '{}' >/dev/null; }
game() { api POST /api/games "{\"id\":\"demo\",\"on\":$1}" >/dev/null; }
switchServer() {
  local to=$1
  api POST /api/region "{\"link_id\":\"$to\"}" >/dev/null && disconnect && connect && [ "$(state)" = "$to" ]
}
# The panel answers the configuration with a server error, then drops the connection: refreshes
# fail with a message, the connection stays up; then the panel is well again.
panelFaults() {
  local fault
  for fault in '{"status":500}' '{"drop":true}' '{"not_json":true}'; do
    sim /_sim/fault "{\"path\":\"/api/app/config\",\"fault\":$fault}" || return 1
    if api POST /api/refresh '{}' >/dev/null; then echo "refresh passed a panel fault $fault"; return 1; fi
  done
  sim /_sim/reset '{}' && api POST /api/refresh '{}' >/dev/null
}
# wireguard-go of the server in use killed and started again with the same keys and address.
relayRestart() {
  local r=$1 ns ifn pid
  ns=$OLW_PREFIX-$r ifn=${OLW_PREFIX}w${r#r}
  pid=$(ip netns pids "$ns" | while read -r p; do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = wireguard-go ] && echo "$p"; done | head -1)
  [ -n "$pid" ] || { echo "no wireguard-go in $ns"; return 1; }
  kill "$pid"
  while [ -d "/proc/$pid" ]; do sleep 0.1; done
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifn" >>"$OUT/wireguard-go-$r.log" 2>&1 &
  echo $! >>"$W/pids"
  disown $!  # ended by the world's removal
  for _ in $(seq 100); do ip -n "$ns" link show "$ifn" >/dev/null 2>&1 && break; sleep 0.1; done
  ip netns exec "$ns" wg set "$ifn" private-key "$W/$r.key" listen-port 51820 \
    peer "$(cat "$W/client.pub")" allowed-ips 10.7.0.0/24 &&
    ip netns exec "$ns" ip addr add 10.7.0.1/24 dev "$ifn" &&
    ip netns exec "$ns" ip link set "$ifn" mtu 1420 up
}
# 30 % of everything through the ISP dropped for 20 s.
lossBurst() {
  ip netns exec "$OLW_ISP" nft 'table inet olsoak { chain burst { type filter hook forward priority -10; numgen random mod 100 < 30 drop; }; }'
  sleep 20
  ip netns exec "$OLW_ISP" nft delete table inet olsoak
}

# SOAK_STEPS (names of the cycle's steps, space-separated) keeps only those, to repeat one
# disruption often: SOAK_STEPS="disconnect connect switch".
picked() { [ -z "${SOAK_STEPS:-}" ] || [[ " $SOAK_STEPS " == *" $1 "* ]]; }
cycleStep() { if picked "$1"; then step "$@"; fi; }

say "signing in and connecting"
step sign-in "198.18." signIn
LINK=$(state)
[ -n "$LINK" ] || { failed "the first connection names no server"; exit 1; }

END=$((START + MINUTES * 60))
cycle=0
while [ "$(date +%s)" -lt "$END" ] && [ "$FAILS" -eq 0 ]; do
  cycle=$((cycle + 1))
  say "cycle $cycle on $LINK"
  cycleStep disconnect "$DIRECT" disconnect
  cycleStep connect "198.18." connect  # the best server by its probe
  LINK=$(state)
  cycleStep game-off "$DIRECT" game false
  cycleStep game-on "$(relay "$LINK")" game true
  other=$([ "$LINK" = r1 ] && echo r2 || echo r1)
  if picked switch; then
    step switch "$(relay "$other")" switchServer "$other"
    LINK=$other
  fi
  cycleStep panel-faults "$(relay "$LINK")" panelFaults
  # A restarted relay is handshaken again, or the client fails over to the other one.
  cycleStep relay-restart "198.18." relayRestart "$LINK"
  LINK=$(state)
  cycleStep loss-burst "198.18." lossBurst
  LINK=$(state)
  cycleStep sign-out "$DIRECT" signOut
  cycleStep sign-in "198.18." signIn
  LINK=$(state)
done

alive || failed "the client ended"

# Each step against its own first checkpoint: descriptors and threads from the first cycle on,
# resident memory from the first minute on. What a step ends at is the lesser of its last two
# checkpoints, so one request or probe still in flight at a checkpoint is no growth.
awk '
  NR == 1 { next }
  {
    st = $2; n[st]++; t[st, n[st]] = $1; rss[st, n[st]] = $3; fd[st, n[st]] = $4; th[st, n[st]] = $5
    if ($1 >= 60 && !((st) in r0)) { r0[st] = $3; r0at[st] = n[st] }
  }
  function lesser(a, b) { return a < b ? a : b }
  END {
    for (st in n) {
      k = n[st]
      if (k < 3) continue
      f = lesser(fd[st, k], fd[st, k - 1]); h = lesser(th[st, k], th[st, k - 1])
      if (f > fd[st, 1]) { print "FAIL " st ": " f " descriptors at " t[st, k] " s, " fd[st, 1] " at first"; bad++ }
      if (h > th[st, 1]) { print "FAIL " st ": " h " threads at " t[st, k] " s, " th[st, 1] " at first"; bad++ }
      if ((st in r0) && k - 1 > r0at[st]) {
        r = lesser(rss[st, k], rss[st, k - 1])
        if (r - r0[st] > 2048) { print "FAIL " st ": " r " KiB resident at " t[st, k] " s, " r - r0[st] " KiB over its first after a minute"; bad++ }
      }
    }
    exit bad > 0
  }' "$OUT/checkpoints.txt" >>"$OUT/report.txt" || FAILS=$((FAILS + 1))

# The figures: resident memory, descriptors and threads over the run.
awk 'NR > 1 {
    n++; if (n == 1 || $2 < rmin) rmin = $2; if ($2 > rmax) rmax = $2
    if (n == 1 || $3 < fmin) fmin = $3; if ($3 > fmax) fmax = $3
    if (n == 1 || $4 < tmin) tmin = $4; if ($4 > tmax) tmax = $4
    if ($1 >= 60 && !base) base = $2; last = $2
  }
  END { printf "samples %d; resident %d..%d KiB (at 1 min %d, at the end %d); descriptors %d..%d; threads %d..%d\n", n, rmin, rmax, base, last, fmin, fmax, tmin, tmax }' \
  "$OUT/samples.txt" | tee -a "$OUT/report.txt" >&2
tail -1 "$GAME" >>"$OUT/report.txt" || true
echo "cycles $cycle in $MINUTES min; steps $(($(wc -l <"$OUT/checkpoints.txt") - 1))" | tee -a "$OUT/report.txt" >&2
grep '^FAIL' "$OUT/report.txt" >&2 || true
[ "$FAILS" -eq 0 ] && ! grep -q '^FAIL' "$OUT/report.txt"
