# shellcheck shell=bash
# The loaded mode of bench/e2e_bench.sh, sourced by it: the game's UDP flow on each path once
# unloaded and once under a CPU hog, back to back, so that both figures see the same host.
#
# The hog loads the PC the way a game does: one busy loop per core (nproc), at normal priority
# (nice 0, like game.exe itself), in the PC's namespace beside the client and the game. The rest
# of the world (the ISP's router, the relays, the game server) stands for other machines, which
# the player's game does not load: while a pair runs, every thread of their processes runs
# real-time (SCHED_FIFO 1; at nice -20 a relay thread still waited up to 8 ms for a CPU here, as
# this host schedules by session and nice values count only within one), and goes back to normal
# afterwards. The kernel's forwarding through the
# world runs in the sending thread's context (veth), so a packet the PC sends is carried by the
# PC's thread and one the relay sends by the relay's.
#
# BENCH_HOG=0 leaves the loaded mode out; BENCH_HOG_PACKETS (BENCH_PACKETS) datagrams per run.

HOG=${BENCH_HOG:-1}
HOG_N=$(nproc)
HOG_PACKETS=${BENCH_HOG_PACKETS:-$N}
HOG_REMOTE_RT=1
HOG_REMOTE_NICE=-20
hog_pids=()
hog_saved=()  # "tid nice" of the remote side's threads before a pair

nice_of() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $17}'; }

# The remote side's threads: "tid" lines.
hog_remote_tids() {
  local ns pid t
  for ns in "$OLW_ISP" "$OLW_R1" "$OLW_R2" "$OLW_SRV"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      for t in /proc/"$pid"/task/*; do echo "${t##*/}"; done
    done
  done
}
hog_remote_raise() {
  local tid
  hog_saved=()
  for tid in $(hog_remote_tids); do
    hog_saved+=("$tid $(nice_of "$tid")")
    # Real-time, so that neither the hog nor the host's other sessions delay them (nice values
    # count only within a session's group here); a nice value where that is refused.
    chrt -f -p "$HOG_REMOTE_RT" "$tid" >/dev/null 2>&1 || renice "$HOG_REMOTE_NICE" -p "$tid" >/dev/null 2>&1 || true
  done
}
hog_remote_restore() {
  local tid e n
  # Threads started during the pair inherited the policy: every current thread goes back.
  for tid in $(hog_remote_tids); do
    n=0
    for e in "${hog_saved[@]}"; do
      [ "${e%% *}" = "$tid" ] && n=${e#* }
    done
    chrt -o -p 0 "$tid" >/dev/null 2>&1 || true
    renice "${n:-0}" -p "$tid" >/dev/null 2>&1 || true
  done
  hog_saved=()
}

hog_start() {
  local _
  for _ in $(seq "$HOG_N"); do
    ip netns exec "$OLW_PC" bash -c 'while :; do :; done' &
    hog_pids+=($!)
    pids+=($!)
  done
  sleep 1  # every loop running before the first datagram
}
hog_stop() {
  local p
  for p in "${hog_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${hog_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  hog_pids=()
}

# "N at nice V, ..." over the live threads of a process.
hog_threads() {
  local t
  for t in /proc/"$1"/task/*; do nice_of "${t##*/}"; done | sort -n | uniq -c |
    awk '{printf "%s%d at nice %d", (NR > 1 ? ", " : ""), $1, $2} END {print ""}'
}

# Run-queue waits summed over schedstat files ("run ns, wait ns, time slices"): "wait_ns slices".
hog_rq() {
  [ $# -gt 0 ] || { echo "0 0"; return; }
  cat "$@" 2>/dev/null | awk '{w += $2; n += $3} END {printf "%.0f %.0f\n", w, n}'
}

# hog_flow RUN PID: one run of the game's flow; how long the game's threads and PID's threads
# (raised ones and the others apart) waited for a CPU over it, appended to $R/hog-rq-RUN's kind.
hog_flow() {
  local run=$1 pid=$2 kind gp="" p t bg secs g0 r0 o0 g1 r1 o1
  local raised=() other=()
  kind=${run%-[0-9]}
  udp "$run" &
  bg=$!
  sleep 0.5
  for p in $(ip netns pids "$OLW_PC"); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$OLW_DIR/load/game.exe" ] && gp=$p
  done
  if [ -n "$pid" ]; then
    for t in /proc/"$pid"/task/*; do
      if [ "$(nice_of "${t##*/}")" -lt 0 ]; then raised+=("$t/schedstat"); else other+=("$t/schedstat"); fi
    done
  fi
  [ -n "$gp" ] && nice_of "$gp" >"$R/hog-game-nice"
  g0=$(hog_rq ${gp:+/proc/$gp/task/*/schedstat}) r0=$(hog_rq "${raised[@]}") o0=$(hog_rq "${other[@]}")
  # Up to a second before the flow ends, while the game still runs.
  secs=$(awk -v n="$N" -v ms="$MS" 'BEGIN {s = n * ms / 1000 - 1.5; printf "%.1f", (s > 0 ? s : 0)}')
  sleep "$secs"
  g1=$(hog_rq ${gp:+/proc/$gp/task/*/schedstat}) r1=$(hog_rq "${raised[@]}") o1=$(hog_rq "${other[@]}")
  wait "$bg" || true
  {
    echo "game $g0 $g1"
    echo "raised $r0 $r1"
    echo "other $o0 $o1"
  } >>"$R/hog-rq-$kind"
}

# hog_pair LABEL [PID]: the flow unloaded and under the hog, in two alternating halves so that
# both see the same host; PID's threads are noted under the hog.
hog_pair() {
  [ "$HOG" = 1 ] || return 0
  local label=$1 pid=${2:-} saveN=$N half
  N=$((HOG_PACKETS / 2))
  say "$label: $HOG_PACKETS datagrams unloaded and under a hog of $HOG_N busy loops, alternating halves"
  cut -d' ' -f1-3 /proc/loadavg >"$R/hog-load-$label"
  : >"$R/hog-rq-$label-calm"
  : >"$R/hog-rq-$label-hog"
  hog_remote_raise
  for half in 1 2; do
    hog_flow "$label-calm-$half" "$pid"
    hog_start
    nice_of "${hog_pids[0]}" >"$R/hog-nice"
    [ -n "$pid" ] && hog_threads "$pid" >"$R/hog-threads-$label"
    hog_flow "$label-hog-$half" "$pid"
    hog_stop
  done
  hog_remote_restore
  cat "$R/udp-$label-calm-1" "$R/udp-$label-calm-2" >"$R/udp-$label-calm"
  cat "$R/udp-$label-hog-1" "$R/udp-$label-hog-2" >"$R/udp-$label-hog"
  N=$saveN
}

# Mean run-queue wait per time slice in µs of WHO over a file of hog_flow's lines.
hog_wait() {
  awk -v who="$2" '$1 == who {w += $4 - $2; n += $5 - $3} END {if (n > 0) printf "%.0f", w / n / 1000; else printf "-"}' "$1"
}

hog_report() {
  [ "$HOG" = 1 ] && [ -s "$R/udp-orvik-hog" ] || return 0
  local label name r target c50 c99 c999 h50 h99 h999 hmax hn
  echo
  echo "Under a CPU hog: $HOG_N busy loops at nice $(cat "$R/hog-nice" 2>/dev/null || echo '?') in the PC (one per core),"
  echo "game.exe at nice $(cat "$R/hog-game-nice" 2>/dev/null || echo '?'); ISP, relays and game server real-time (SCHED_FIFO $HOG_REMOTE_RT) during the pairs."
  echo "$HOG_PACKETS datagrams per path unloaded and as many loaded, in alternating halves."
  echo
  echo "| Path | load average before | unloaded p50 / p99 / p99.9 (ms) | loaded p50 / p99 / p99.9 (ms) | loaded max (ms) | answered loaded | loaded p99 over unloaded | target |"
  echo "|---|---|---|---|---|---|---|---|"
  for label in direct wggo orvik; do
    [ -s "$R/udp-$label-hog" ] || continue
    case $label in
      direct) name="direct" target="(reference)" ;;
      wggo) name="wireguard-go client, r1" target="(reference)" ;;
      orvik) name="OrvikLane, full mode, r1" target="at most 1.5" ;;
    esac
    read -r c50 c99 c999 _ _ _ < <(stats "$label-calm")
    read -r h50 h99 h999 hmax hn _ < <(stats "$label-hog")
    r=$(ratio "$h99" "$c99")
    [ "$label" = orvik ] && target="$target: $(verdict "$r" 1.5 max)"
    echo "| $name | $(cat "$R/hog-load-$label") | $c50 / $c99 / $c999 | $h50 / $h99 / $h999 | $hmax | $hn / $HOG_PACKETS | $r | $target |"
  done
  # The game's own wake-ups at nice 0 are in every path's figures: the direct path shows them alone.
  if [ -s "$R/udp-direct-hog" ]; then
    local d99c d99h
    d99c=$(stats direct-calm | cut -d' ' -f2) d99h=$(stats direct-hog | cut -d' ' -f2)
    echo
    echo "| p99 over the direct path's in the same state (what the client adds) | unloaded (ms) | loaded (ms) |"
    echo "|---|---|---|"
    for label in wggo orvik; do
      [ -s "$R/udp-$label-hog" ] || continue
      case $label in wggo) name="wireguard-go client" ;; orvik) name="OrvikLane" ;; esac
      echo "| $name | $(awk -v a="$(stats "$label-calm" | cut -d' ' -f2)" -v b="$d99c" 'BEGIN {printf "%+.3f", a - b}') | $(awk -v a="$(stats "$label-hog" | cut -d' ' -f2)" -v b="$d99h" 'BEGIN {printf "%+.3f", a - b}') |"
    done
  fi
  echo
  echo "| Waiting for a CPU (run queue, mean µs per time slice, schedstat) | unloaded | loaded |"
  echo "|---|---|---|"
  for label in direct wggo orvik; do
    [ -s "$R/hog-rq-$label-hog" ] || continue
    case $label in
      direct) name="direct" ;; wggo) name="wireguard-go client" ;; orvik) name="OrvikLane" ;;
    esac
    echo "| game.exe, $name path | $(hog_wait "$R/hog-rq-$label-calm" game) | $(hog_wait "$R/hog-rq-$label-hog" game) |"
    if [ "$label" = orvik ]; then
      echo "| OrvikLane's raised threads (capture, tunnel receive and inject) | $(hog_wait "$R/hog-rq-$label-calm" raised) | $(hog_wait "$R/hog-rq-$label-hog" raised) |"
      echo "| OrvikLane's other threads | $(hog_wait "$R/hog-rq-$label-calm" other) | $(hog_wait "$R/hog-rq-$label-hog" other) |"
    elif [ "$label" = wggo ]; then
      echo "| wireguard-go client's threads | $(hog_wait "$R/hog-rq-$label-calm" other) | $(hog_wait "$R/hog-rq-$label-hog" other) |"
    fi
  done
  for label in wggo orvik; do
    [ -s "$R/hog-threads-$label" ] || continue
    case $label in wggo) name="wireguard-go client" ;; orvik) name="OrvikLane" ;; esac
    echo
    echo "$name's threads under the hog: $(cat "$R/hog-threads-$label")."
  done
}
