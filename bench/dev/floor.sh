#!/bin/sh
# The floor relay in its variants, interleaved: its event loop (port 18020), a thread per
# connection (FLOOR_THREADS=1, 18021) and the capped pool (18022). Per round and variant:
# requests/s and CPU per request at 64 connections (wrk, /small), WebSocket round trips/s and CPU
# per round trip at 1 and 64 connections. CPU is utime+stime of the relay over the run.
#   unshare -n sh bench/dev/floor.sh TOOLS_DIR [ROUNDS] [SECONDS]
# Relay on CPUs 0,1; load on 2,3; upstream on 4,5.
TOOLS=$(realpath "$1"); ROUNDS=${2:-3}; SECS=${3:-2}
ip link set lo up
taskset -c 4,5 "$TOOLS/bench-upstream" 18000 2 & UP=$!
taskset -c 0,1 "$TOOLS/bench-floor-relay" 18020 18000 & P0=$!
FLOOR_THREADS=1 taskset -c 0,1 "$TOOLS/bench-floor-relay" 18021 18000 & P1=$!
taskset -c 0,1 "$TOOLS/bench-floor-relay" 18022 18000 2 & P2=$!
sleep 0.3
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
per() { echo "$1 $2 $3" | awk -v hz="$hz" '{ if ($3 > 0) printf "%.1f", ($2 - $1) / hz * 1e6 / $3; else print "n/a" }'; }
field() { sed -n "s/.*\"$1\": \([0-9.]*\).*/\1/p"; }
for r in $(seq "$ROUNDS"); do
  for v in "loop $P0 18020" "threads $P1 18021" "cap2 $P2 18022"; do
    set -- $v
    a=$(ticks "$2")
    out=$(taskset -c 2,3 wrk -t2 -c64 -d"${SECS}s" http://127.0.0.1:$3/small)
    b=$(ticks "$2")
    n=$(echo "$out" | awk '/requests in/ {print $1}')
    echo "round $r $1: $(echo "$out" | awk '/Requests\/sec/ {print $2}') req/s at 64, cpu/request $(per "$a" "$b" "$n") us"
    [ "$1" = cap2 ] && continue
    for c in 1 64; do
      a=$(ticks "$2")
      out=$(taskset -c 2,3 "$TOOLS/bench-client" ws-rtt "$3" $c "$SECS" 32 $((c == 1 ? 1 : 2)))
      b=$(ticks "$2")
      n=$(echo "$out" | field round_trips)
      echo "round $r $1: ws $c conn $(echo "$out" | field rtt_per_s) rt/s, cpu/round trip $(per "$a" "$b" "$n") us"
    done
  done
done
kill $P0 $P1 $P2 $UP
