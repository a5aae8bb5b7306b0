#!/bin/sh
# The WebSocket 64 MiB echo through each launcher and through the floor relay, in sub-rounds of
# one echo direct, one through the floor relay and one through the launcher (order rotating),
# every round starting each launcher in turn. Prints the medians over all sub-rounds of the
# launcher's ratio to direct and to the floor relay (their quartiles beside), and the launcher's
# CPU time and context switches per echo (perf stat over its sub-rounds, medians over rounds):
# the switches are the loop's wake-ups, which a busy machine moves far less than MB/s.
#   unshare -n sh bench/dev/ws_bulk_pair.sh TOOLS_DIR ROUNDS INNER LAUNCHER...
# Launchers and floor relay on CPUs 0,1, client on 2,3, upstreams on 4,5; PRIO=1 runs them all
# SCHED_FIFO (chrt -f 10), which keeps other work on those CPUs from preempting them.
TOOLS=$(realpath "$1"); R=$2; IN=$3; shift 3
LS=""; for L in "$@"; do LS="$LS $(realpath "$L")"; done
set -- $LS
P=""; [ -n "$PRIO" ] && P="chrt -f 10"
ip link set lo up
D=$(mktemp -d); cd "$D"
$P taskset -c 4,5 "$TOOLS/bench-upstream" 18000 2 & U=$!
for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18000/small && break; sleep 0.02; done
$P taskset -c 0,1 "$TOOLS/bench-floor-relay" 3001 18000 & F=$!
for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3001/small && break; sleep 0.02; done
# The launcher's user server records its pid: the upstream is stopped with the launcher.
printf '#!/bin/sh\necho $$ > upid\nexec %s taskset -c 4,5 %s/bench-upstream $PORT 2\n' "$P" "$TOOLS" > user-server
chmod +x user-server
one() {
  $P taskset -c 2,3 "$TOOLS/bench-client" ws-bulk $1 67108864 262144 1 |
    sed 's/.*"mbps": \[\([0-9.]*\)\].*/\1/'
}
for r in $(seq "$R"); do
  i=0
  for L in "$@"; do
    i=$((i+1)); rm -f upid
    $P taskset -c 0,1 "$L" > launcher.log 2>&1 & LP=$!
    for k in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.02; done
    one 3000 > /dev/null; one 3001 > /dev/null
    perf stat -e task-clock,context-switches -x, -p $LP -o ps & PS=$!
    sleep 0.1
    for s in $(seq "$IN"); do
      case $((s % 3)) in
        0) d=$(one 18000); f=$(one 3001); l=$(one 3000);;
        1) l=$(one 3000); d=$(one 18000); f=$(one 3001);;
        2) f=$(one 3001); l=$(one 3000); d=$(one 18000);;
      esac
      echo "$f $d" | awk '{print $1 / $2}' >> floor.ratio
      echo "$l $d" | awk '{print $1 / $2}' >> l$i.ratio
      echo "$l $f" | awk '{print $1 / $2}' >> lf$i.ratio
      echo "$d" >> direct.mb
    done
    kill -INT $PS; wait $PS
    awk -F, -v n="$IN" '/task-clock/ {t=$1/n} /context-switches/ {c=$1/n} END {printf "%.1f %.0f\n", t, c}' ps >> l$i.cpu
    kill $LP; wait $LP 2>/dev/null
    [ -f upid ] && kill "$(cat upid)" 2>/dev/null
  done
done
med() {
  sort -g "$1" | awk '{a[NR]=$1} END {printf "%.3f (q1 %.3f, q3 %.3f)", a[int((NR+1)/2)], a[int((NR+3)/4)], a[int((3*NR+1)/4)]}'
}
medc() { awk -v k=$2 '{print $k}' "$1" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "direct: $(med direct.mb | cut -d' ' -f1) MB/s (median)"
echo "floor: $(med floor.ratio)x direct"
i=0
for L in "$@"; do
  i=$((i+1))
  echo "l$i: $(med l$i.ratio)x direct, $(med lf$i.ratio)x floor | CPU $(medc l$i.cpu 1) ms, $(medc l$i.cpu 2) context switches per echo"
done
i=0; for L in "$@"; do i=$((i+1)); echo "l$i = $L"; done
kill $U $F; wait 2>/dev/null
rm -rf "$D"
