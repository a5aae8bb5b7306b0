#!/bin/sh
# Where a 64 MiB download's CPU goes, stage by stage: CPU time per 64 MiB of the upstream, of the
# relay (floor relay or launcher) and of the client, direct and through each relay, in rotating
# rounds. On loopback a sender also runs its receiver's TCP processing, so a relay's figure holds
# the client's receive path and the upstream's figure the relay's: a transfer goes at most as
# fast as its busiest stage allows, which these figures bound far more steadily than MB/s.
#   unshare -n sh bench/dev/bulk_stages.sh TOOLS_DIR ROUNDS LAUNCHER...   (N transfers, 6)
# Relay on CPUs 0,1, client on 2,3, upstream on 4,5; medians over rounds.
TOOLS=$(realpath "$1"); ROUNDS=$2; shift 2
LS=""; for L in "$@"; do LS="$LS $(realpath "$L")"; done
set -- $LS
N=${N:-6}
ip link set lo up
D=$(mktemp -d); cd "$D"
printf '#!/bin/sh\necho $$ > upid\nexec taskset -c 4,5 %s/bench-upstream $PORT 2\n' "$TOOLS" > user-server
chmod +x user-server
f() { awk -F, -v n=$N '/task-clock/ {printf "%.1f\n", $1/n}' $1; }
measure() { # name port upstream-pid relay-pid|-
  taskset -c 2,3 "$TOOLS/bench-client" down $2 /big 1 > /dev/null
  perf stat -e task-clock -x, -p $3 -o u.ps & W1=$!
  W2=
  [ "$4" != - ] && { perf stat -e task-clock -x, -p $4 -o r.ps & W2=$!; }
  sleep 0.2
  perf stat -e task-clock -x, -o c.ps taskset -c 2,3 "$TOOLS/bench-client" down $2 /big $N |
    sed -n 's/.*"mbps": \[\([^]]*\)\].*/\1/p' | tr ',' '\n' | sort -g |
    awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}' >> $1.mb
  kill -INT $W1 $W2; wait $W1 $W2
  f u.ps >> $1.up; f c.ps >> $1.client
  if [ "$4" != - ]; then f r.ps >> $1.relay; else echo - >> $1.relay; fi
}
for r in $(seq "$ROUNDS"); do
  taskset -c 4,5 "$TOOLS/bench-upstream" 18000 2 & U=$!
  for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18000/small && break; sleep 0.02; done
  measure direct 18000 $U -
  taskset -c 0,1 "$TOOLS/bench-floor-relay" 3001 18000 & F=$!
  for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3001/small && break; sleep 0.02; done
  measure floor 3001 $U $F
  kill $F $U; wait $F $U 2>/dev/null
  i=0
  for L in "$@"; do
    i=$((i+1)); rm -f upid
    taskset -c 0,1 "$L" > launcher.log 2>&1 & LP=$!
    for k in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.02; done
    measure l$i 3000 "$(cat upid)" $LP
    kill $LP; wait $LP 2>/dev/null; kill "$(cat upid)" 2>/dev/null
  done
done
med() { grep -v '^-$' "$1" | sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }
echo "CPU ms per 64 MiB (median over $ROUNDS rounds of $N transfers): upstream | relay | client; MB/s"
names="direct floor"; i=0; for L in "$@"; do i=$((i+1)); names="$names l$i"; done
for n in $names; do
  echo "$n: $(med $n.up) | $(med $n.relay) | $(med $n.client); $(med $n.mb) MB/s"
done
i=0; for L in "$@"; do i=$((i+1)); echo "l$i = $L"; done
rm -rf "$D"
