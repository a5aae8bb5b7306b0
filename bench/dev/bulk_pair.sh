#!/bin/sh
# 64 MiB bodies through each launcher and through the floor relay, paired with direct transfers
# (bulk_pair.c): every round starts each launcher in turn and, while it runs, makes INNER
# sub-rounds of one transfer direct, one through the floor relay and one through the launcher,
# on kept-alive connections. The median over sub-rounds of each ratio to direct is taken per
# round; printed are the medians over rounds.
#   unshare -n sh bench/dev/bulk_pair.sh TOOLS_DIR ROUNDS INNER LAUNCHER...
# MODE=up for uploads. WARM=SECONDS first runs wrk at 64 connections through the launcher and
# the floor relay (as the full bench's earlier scenarios do). PSTAT=1 adds the CPU time, context
# switches and migrations per 64 MiB of the launcher and of the floor relay (perf stat; the
# uncounted warm-up transfer of each sub-round run is included in the time and the count).
# Launcher and floor relay on CPUs 0,1 (RELAY_CPUS), client on 2,3 (CLIENT_CPUS), upstreams on
# 4,5 (UPSTREAM_CPUS).
TOOLS=$(realpath "$1"); ROUNDS=$2; INNER=$3; shift 3
LS=""; for L in "$@"; do LS="$LS $(realpath "$L")"; done
set -- $LS
DEV=$(dirname "$(realpath "$0")")
RC=${RELAY_CPUS:-0,1}; CC=${CLIENT_CPUS:-2,3}; UC=${UPSTREAM_CPUS:-4,5}
ip link set lo up
D=$(mktemp -d); cd "$D"
cc -O2 -o bulk_pair "$DEV/bulk_pair.c"
taskset -c $UC "$TOOLS/bench-upstream" 18000 2 & UPID=$!
for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18000/small && break; sleep 0.02; done
taskset -c $RC "$TOOLS/bench-floor-relay" 3001 18000 & FPID=$!
for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3001/small && break; sleep 0.02; done
# The launcher's user server records its pid: the upstream is stopped with the launcher.
printf '#!/bin/sh\necho $$ > upid\nexec taskset -c %s %s/bench-upstream $PORT 2\n' "$UC" "$TOOLS" > user-server
chmod +x user-server
stat_start() { perf stat -e task-clock,context-switches,cpu-migrations -x, -p $1 -o $2 & }
stat_take() { # perf-stat-pid file into
  kill -INT $1; wait $1
  awk -F, -v n=$((INNER + 1)) '/task-clock/ {t=$1/n} /context-switches/ {c=$1/n} /cpu-migrations/ {m=$1/n}
    END {printf "%.1f %.0f %.1f\n", t, c, m}' $2 >> $3
}
for r in $(seq "$ROUNDS"); do
  i=0
  for L in "$@"; do
    i=$((i+1)); rm -f upid
    taskset -c $RC "$L" > launcher.log 2>&1 & LP=$!
    for k in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.02; done
    if [ -n "$WARM" ]; then
      taskset -c $CC wrk -t2 -c64 -d"$WARM"s http://127.0.0.1:3000/small > /dev/null
      taskset -c $CC wrk -t2 -c64 -d"$WARM"s http://127.0.0.1:3001/small > /dev/null
    fi
    if [ -n "$PSTAT" ]; then
      stat_start $LP l.ps; S1=$!; stat_start $FPID f.ps; S2=$!; sleep 0.2
    fi
    taskset -c $CC ./bulk_pair "$INNER" /big direct:18000 floor:3001 launcher:3000 > out
    if [ -n "$PSTAT" ]; then stat_take $S1 l.ps l$i.cpu; stat_take $S2 f.ps floor.cpu; fi
    kill $LP; wait $LP 2>/dev/null
    [ -f upid ] && kill "$(cat upid)" 2>/dev/null
    awk '$1=="direct" {print $3}' out >> direct.mb
    awk '$1=="floor" {print $NF}' out >> floor.ratio
    awk '$1=="launcher" {print $NF}' out >> l$i.ratio
  done
done
med() { sort -g "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
medc() { awk -v k=$2 '{print $k}' "$1" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cpu() { [ -f "$1" ] && echo " | CPU $(medc $1 1) ms per 64 MiB, $(medc $1 2) context switches, $(medc $1 3) migrations"; }
echo "${MODE:-down}: direct $(med direct.mb) MB/s (median)"
echo "floor: $(med floor.ratio)x direct$(cpu floor.cpu)   rounds: $(sort -g floor.ratio | tr '\n' ' ')"
i=0
for L in "$@"; do
  i=$((i+1))
  echo "l$i: $(med l$i.ratio)x direct$(cpu l$i.cpu)   rounds: $(sort -g l$i.ratio | tr '\n' ' ')"
done
i=0; for L in "$@"; do i=$((i+1)); echo "l$i = $L"; done
kill $UPID $FPID; wait 2>/dev/null
rm -rf "$D"
