#!/usr/bin/env bash
# The game's round trip through the path the client chose, in the world where the relay nearest
# the PC is the slower one for the game (e2e/world.sh with distances and OLW_RELAY_SRV_MS="30 5":
# r1 15 ms from the PC and 60 ms from the game server, r2 25 and 10, round trips), against the
# same flow through each relay alone (picked by hand: nothing else held) and on the direct path.
#
#   bench/path_bench.sh [BUILD_DIR]        (root; default build/linux-release, already built)
#
# BENCH_PATH_PACKETS (300) datagrams of 120 bytes every 20 ms per path. Prints a Markdown row
# per path: median and 99th percentile of the answered datagrams' round trips, loss, and for the
# chosen path the seconds from the connect until the game server's flows took r2.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  echo "path_bench: needs root (network namespaces, TUN devices and routes)" >&2
  exit 1
fi

BUILD=$(cd "${1:-build/linux-release}" && pwd)
N=${BENCH_PATH_PACKETS:-300}
export OLW_PREFIX=${OLW_PREFIX:-olq$$}
export OLW_DIR=${OLW_DIR:-${TMPDIR:-/tmp}/$OLW_PREFIX-world}
export OLW_DELAY=1 OLW_RELAY_SRV_MS="30 5"
GAME="203.0.113.7 7777"

finish() {
  local rc=$?
  trap - EXIT INT TERM
  e2e/world.sh down || true
  exit $rc
}
trap finish EXIT
trap 'exit 130' INT TERM
say() { echo "path_bench: $*" >&2; }

e2e/world.sh up "$BUILD"
# shellcheck disable=SC1091
. "$OLW_DIR/env"
R=$OLW_DIR/results
mkdir -p "$R"
inpc() { ip netns exec "$OLW_PC" "$@"; }
api() { inpc "$OLW_BIN/e2e-game" http "$1" 51888 "$2" "$OLW_TOKEN" ${3:+"$3"}; }

e2e/world.sh client
api POST /api/login '{"key":"demo-key-1"}' >/dev/null

# flow LABEL: the game's datagrams to its server; "rtt" lines to $R/rtt-LABEL.
flow() {
  inpc "$OLW_BIN/game.exe" udp $GAME "$N" 20 | sed -n 's/.* rtt_ms=\(.*\)/\1/p' >"$R/rtt-$1" || true
}
# row LABEL NAME EXTRA: median, p99 and loss of $R/rtt-LABEL.
row() {
  sort -n "$R/rtt-$1" | awk -v n="$N" -v name="$2" -v extra="$3" '{v[NR] = $1}
    END {if (NR == 0) {printf "| %s | - | - | 100 %% | %s |\n", name, extra; exit}
         printf "| %s | %.1f | %.1f | %.1f %% | %s |\n", name, v[int((NR + 1) / 2)], v[int(0.99 * NR + 0.999)],
                100 * (n - NR) / n, extra}'
}
connect_to() {  # connect_to LINK (or "" for the automatic choice)
  api POST /api/region "{\"link_id\":\"$1\"}" >/dev/null
  api POST /api/connect | grep -q '"state":"connected"' || { say "the client did not connect ($1)"; exit 1; }
}
disconnect() { api POST /api/disconnect >/dev/null; }

say "direct path"
flow direct

say "automatic choice"
t0=$(date +%s.%N)
connect_to ""
# The game's flow has to be tunnelled for its server to be measured: a flow in the background
# while the client decides.
inpc "$OLW_BIN/game.exe" udp $GAME 600 100 >/dev/null 2>&1 &
warm=$!
chosen="-"
for _ in $(seq 120); do
  if api GET /api/state | grep -qF '"ip":"203.0.113.7","path":"r2"'; then
    chosen=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f s", b - a}')
    break
  fi
  sleep 0.5
done
kill "$warm" 2>/dev/null || true
connected=$(api GET /api/state | sed -n 's/.*"connected":{[^}]*"link_id":"\(r[12]\)".*/\1/p')
flow chosen
disconnect

say "r1 alone (the nearest relay)"
connect_to r1
flow r1
disconnect
say "r2 alone (the relay nearest the game server)"
connect_to r2
flow r2
disconnect
api POST /api/region '{"link_id":""}' >/dev/null

cat <<EOF

### The game's round trip by path (world with distances, OLW_RELAY_SRV_MS="30 5")

$N datagrams of 120 bytes every 20 ms per path; round trips in ms.

| Path | median | p99 | loss | note |
|---|---|---|---|---|
$(row chosen "automatic choice (connected to ${connected:-?})" "flows on r2 after $chosen")
$(row r1 "r1 alone (nearest the PC)" "")
$(row r2 "r2 alone (nearest the game server)" "")
$(row direct "direct" "")
EOF
