#!/bin/sh
# Bulk transfers direct, through the minimal relay (bulk_relay.c: a blocking thread per
# direction, splice through a 1 MiB pipe, or read/send through 64 KiB) and through each
# launcher given, in interleaved rounds: MB/s and the relay's CPU time per 64 MiB (perf
# task-clock, which a busy machine moves far less than MB/s).
#   unshare -n sh bench/dev/bulk_floor.sh TOOLS_DIR ROUNDS LAUNCHER...   (CASES="down up wsbulk")
# Relay on CPUs 0,1; bench client on 2,3; upstream on 4,5. Prints per case and target the
# median MB/s and median CPU ms per 64 MiB (for wsbulk: per 64 MiB each way).
set -e
DEV=$(dirname "$(realpath "$0")")
TOOLS=$(realpath "$1"); ROUNDS=$2; shift 2
LS=""; for L in "$@"; do LS="$LS $(realpath "$L")"; done
CASES=${CASES:-down up wsbulk}
N=2
ip link set lo up
D=$(mktemp -d); cd "$D"
cc -O2 -o bulk_relay "$DEV/bulk_relay.c" -lpthread
printf '#!/bin/sh\necho $PORT > port.tmp && mv port.tmp port\nexec taskset -c 4,5 %s/bench-upstream $PORT 2\n' \
  "$TOOLS" > user-server
chmod +x user-server
taskset -c 4,5 "$TOOLS/bench-upstream" 18000 2 & UPID=$!
C="taskset -c 2,3 $TOOLS/bench-client"
run() { # port case
  case $2 in
    down) $C down $1 /big $N ;;
    up) $C up $1 67108864 $N ;;
    wsbulk) $C ws-bulk $1 67108864 262144 $N ;;
  esac | sed -n 's/.*"mbps": \[\([^]]*\)\].*/\1/p' | tr ',' '\n' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
meas() { # name port pid case: appends MB/s and relay CPU ms per 64 MiB
  if [ "$3" = - ]; then run $2 $4 >> "$1.$4"; return; fi
  perf stat -e task-clock -p $3 -o ps.out & W=$!
  sleep 0.2
  run $2 $4 >> "$1.$4"
  kill -INT $W; wait $W || true
  awk -v n=$N '/task-clock/ {gsub(",", "", $1); printf "%.1f\n", $1 / n}' ps.out >> "$1.$4.cpu"
}
for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18000/small && break; sleep 0.02; done
for r in $(seq "$ROUNDS"); do
  taskset -c 0,1 ./bulk_relay 3001 18000 splice 1048576 & F1=$!
  taskset -c 0,1 ./bulk_relay 3002 18000 copy 65536 & F2=$!
  sleep 0.2
  for c in $CASES; do
    meas direct 18000 - $c
    meas floor-splice 3001 $F1 $c
    meas floor-copy 3002 $F2 $c
  done
  kill $F1 $F2; wait $F1 $F2 2>/dev/null || true
  i=0
  for L in $LS; do
    i=$((i+1)); rm -f port
    taskset -c 0,1 "$L" > launcher$i.log 2>&1 & LP=$!
    for k in $(seq 200); do [ -f port ] && curl -s -o /dev/null http://127.0.0.1:3000/stats && break; sleep 0.02; done
    for c in $CASES; do meas l$i 3000 $LP $c; done
    kill $LP; wait $LP 2>/dev/null || true
  done
done
med() { sort -g "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
names="direct floor-splice floor-copy"; i=0; for L in $LS; do i=$((i+1)); names="$names l$i"; done
for c in $CASES; do
  line="$c MB/s (relay CPU ms per 64 MiB):"
  for n in $names; do
    line="$line | $n $(med $n.$c)"
    [ -f "$n.$c.cpu" ] && line="$line ($(med $n.$c.cpu))"
  done
  echo "$line"
done
i=0; for L in $LS; do i=$((i+1)); echo "l$i = $L"; done
kill $UPID; wait 2>/dev/null || true
rm -rf "$D"
