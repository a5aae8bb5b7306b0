#!/bin/sh
# Bulk throughput, direct against through each launcher, interleaved: 64 MiB down and up, a
# 64 MiB WebSocket echo, WebSocket round trips at 1 and 64 connections.
#   unshare -n sh bulk.sh TOOLS_DIR ROUNDS LAUNCHER...      (CASES="down up" to choose)
# Every round starts each launcher in turn (they share port 3000) and measures each case direct
# and through it. Launcher on CPUs 0,1; bench client on 2,3; upstream on 4,5. Prints per case
# and target the median of the rounds (MB/s, or round trips/s), then the rounds.
TOOLS=$(realpath "$1"); ROUNDS=$2; shift 2
LS=""; for L in "$@"; do LS="$LS $(realpath "$L")"; done
CASES=${CASES:-down up wsbulk ws1 ws64}
ip link set lo up
D=$(mktemp -d); cd "$D"
printf '#!/bin/sh\necho $PORT > port.tmp && mv port.tmp port\nexec taskset -c 4,5 %s/bench-upstream $PORT 2\n' \
  "$TOOLS" > user-server
chmod +x user-server
C="taskset -c 2,3 $TOOLS/bench-client"
field() { sed -n "s/.*\"$1\": \[\{0,1\}\([0-9.]*\).*/\1/p"; }
run() { # port case
  case $2 in
    down) $C down $1 /big 2 | field mbps ;;
    up) $C up $1 67108864 2 | field mbps ;;
    wsbulk) $C ws-bulk $1 67108864 262144 2 | field mbps ;;
    ws1) $C ws-rtt $1 1 1 32 1 | field rtt_per_s ;;
    ws64) $C ws-rtt $1 64 1 32 2 | field rtt_per_s ;;
  esac
}
for r in $(seq "$ROUNDS"); do
  i=0
  for L in $LS; do
    i=$((i+1)); rm -f port
    taskset -c 0,1 "$L" >launcher$i.log 2>&1 & LP=$!
    for k in $(seq 200); do [ -f port ] && curl -s -o /dev/null http://127.0.0.1:3000/stats && break; sleep 0.02; done
    UP=$(cat port)
    for c in $CASES; do
      echo "$(run "$UP" $c)" >> direct.$c
      echo "$(run 3000 $c)" >> l$i.$c
    done
    kill $LP; wait $LP 2>/dev/null
  done
done
med() { sort -g "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for c in $CASES; do
  line="$c: direct $(med direct.$c)"
  i=0; for L in $LS; do i=$((i+1)); line="$line | l$i $(med l$i.$c) ($(med l$i.$c | awk -v d="$(med direct.$c)" '{printf "%.2fx", $1/d}'))"; done
  echo "$line"
  echo "   direct: $(tr '\n' ' ' < direct.$c)"
  i=0; for L in $LS; do i=$((i+1)); echo "   l$i: $(tr '\n' ' ' < l$i.$c)"; done
done
rm -rf "$D"
