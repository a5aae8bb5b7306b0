#!/bin/sh
# The floor relay in its variants, each started in turn in every round: its event loop, a thread
# per connection (FLOOR_THREADS=1), loops that never sleep (FLOOR_SPIN=1: what wake-ups cost)
# and the capped pool. Per variant: p50 at 1 connection (wrk, /small, direct's alongside),
# requests/s and CPU per request at 64 connections, WebSocket round trips/s and CPU per round
# trip at 1 and 64 connections; then medians. CPU is utime+stime of the relay over the run.
#   unshare -n sh bench/dev/floor.sh TOOLS_DIR [ROUNDS] [SECONDS]
# Relay on CPUs 0,1; load on 2,3; upstream on 4,5.
TOOLS=$(realpath "$1"); ROUNDS=${2:-3}; SECS=${3:-2}
ip link set lo up
D=$(mktemp -d)
taskset -c 4,5 "$TOOLS/bench-upstream" 18000 2 & UP=$!
sleep 0.2
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
per() { echo "$1 $2 $3" | awk -v hz="$hz" '{ if ($3 > 0) printf "%.1f\n", ($2 - $1) / hz * 1e6 / $3; else print "n/a" }'; }
field() { sed -n "s/.*\"$1\": \([0-9.]*\).*/\1/p"; }
p50() { taskset -c 2,3 wrk -t1 -c1 -d"${SECS}s" --latency "http://127.0.0.1:$1/small" | awk '/^ +50%/ {print $2 + 0}'; }
port=18020
for r in $(seq "$ROUNDS"); do
  p50 18000 >> "$D/direct.p50"
  for v in "loop:" "threads:FLOOR_THREADS=1" "spin:FLOOR_SPIN=1" "cap2:"; do
    name=${v%%:*}; envs=${v#*:}; port=$((port + 1))
    cap=""; [ "$name" = cap2 ] && cap=2
    env $envs taskset -c 0,1 "$TOOLS/bench-floor-relay" $port 18000 $cap & P=$!
    for i in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/small" && break; sleep 0.02; done
    p50 $port >> "$D/$name.p50"
    a=$(ticks $P)
    out=$(taskset -c 2,3 wrk -t2 -c64 -d"${SECS}s" "http://127.0.0.1:$port/small")
    b=$(ticks $P)
    echo "$out" | awk '/Requests\/sec/ {print $2}' >> "$D/$name.rps64"
    per "$a" "$b" "$(echo "$out" | awk '/requests in/ {print $1}')" >> "$D/$name.cpu64"
    if [ "$name" != cap2 ]; then
      for c in 1 64; do
        a=$(ticks $P)
        out=$(taskset -c 2,3 "$TOOLS/bench-client" ws-rtt $port $c "$SECS" 32 $((c == 1 ? 1 : 2)))
        b=$(ticks $P)
        echo "$out" | field rtt_per_s >> "$D/$name.ws$c"
        per "$a" "$b" "$(echo "$out" | field round_trips)" >> "$D/$name.wscpu$c"
      done
    fi
    kill $P; wait $P 2>/dev/null
  done
done
med() { [ -s "$1" ] && sort -g "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}' || echo "-"; }
echo "direct: p50 $(med "$D/direct.p50") us"
for name in loop threads spin cap2; do
  echo "$name: p50 $(med "$D/$name.p50") us; 64 conns $(med "$D/$name.rps64") req/s," \
    "$(med "$D/$name.cpu64") us CPU/request; ws 1 conn $(med "$D/$name.ws1")/s" \
    "($(med "$D/$name.wscpu1") us CPU each); ws 64 conns $(med "$D/$name.ws64")/s" \
    "($(med "$D/$name.wscpu64") us CPU each)"
done
kill $UP
rm -rf "$D"
