#!/bin/sh
# Cost per kept-alive request of the launcher (in front of nginx) or of the bare front server
# (bench-front-server, a 12-byte handler), at 1 and 64 connections: system calls and CPU time
# per request from perf, calls of each system call (TOOL=syscalls), or user-space instructions
# per request under callgrind (TOOL=callgrind),
# the figures that a busy machine does not move. The floor relay stands in for either, for the
# same figures of the least a relay or a server does: `floor` and `floor-cap2` (BINARY
# bench-floor-relay in its launch mode, in front of the same nginx, at most 2 idle upstream
# connections for the latter), `floor-server` (its answer mode, beside `front`).
#   unshare -n sh cost.sh launcher|front|floor|floor-cap2|floor-server BINARY [SECONDS]
set -e
DEV=$(dirname "$(realpath "$0")"); KIND=$1; BIN=$(realpath "$2"); SECS=${3:-5}; TOOL=${TOOL:-perf}
CONNS=${CONNS:-1 64}
ip link set lo up
D=$(mktemp -d); cd "$D"
trap 'cat $D/log | tail -40; kill $PID $(cat $D/us.pid 2>/dev/null) 2>/dev/null; sleep 0.2; rm -rf "$D"' EXIT
printf 'hello world\n' > small
WRAP=""
[ "$TOOL" = callgrind ] && WRAP="valgrind --tool=callgrind --callgrind-out-file=$D/cg.out"
if [ "$KIND" = launcher ]; then
  . "$DEV/nginx_user_server.sh"
  taskset -c ${PROXY_CPUS:-2-5} $WRAP "$BIN" >log 2>&1 & PID=$!
elif [ "$KIND" = floor ] || [ "$KIND" = floor-cap2 ]; then
  . "$DEV/nginx_user_server.sh"
  CAP=-1; [ "$KIND" = floor-cap2 ] && CAP=2
  taskset -c ${PROXY_CPUS:-2-5} $WRAP "$BIN" launch 3000 $CAP >log 2>&1 & PID=$!
elif [ "$KIND" = floor-server ]; then
  taskset -c ${PROXY_CPUS:-2-5} $WRAP "$BIN" 3000 answer >log 2>&1 & PID=$!
else
  taskset -c ${PROXY_CPUS:-2-5} $WRAP "$BIN" 127.0.0.1:3000 >log 2>&1 & PID=$!
fi
for k in $(seq 400); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.05; done
taskset -c 6,7 wrk -t1 -c4 -d1s http://127.0.0.1:3000/small >/dev/null
for C in $CONNS; do
  TH=1; [ "$C" -gt 1 ] && TH=2
  if [ "$TOOL" = callgrind ]; then
    callgrind_control -z $PID >/dev/null 2>&1
    N=$(taskset -c 6,7 wrk -t$TH -c$C -d${SECS}s http://127.0.0.1:3000/small |
        awk '/requests in/{print $1}')
    rm -f cg.out.*; callgrind_control -d $PID >/dev/null 2>&1; sleep 0.5
    IR=$(cat cg.out.* | awk '/^summary:|^totals:/{print $2; exit}')
    echo "$KIND c=$C requests $N  instructions/req $(echo "$IR / $N" | bc)"
  elif [ "$TOOL" = syscalls ]; then
    perf trace -s -p $PID -o trace.txt -- sleep $SECS &
    SP=$!
    N=$(taskset -c 6,7 wrk -t$TH -c$C -d${SECS}s http://127.0.0.1:3000/small |
        awk '/requests in/{print $1}')
    wait $SP
    echo "$KIND c=$C requests $N; calls per request:"
    awk -v n=$N '$2 ~ /^[0-9]+$/ && NF > 5 {c[$1] += $2} END {for (s in c) printf "  %-16s %6.2f\n", s, c[s] / n}' trace.txt | sort -k2 -nr
  else
    perf stat -x, -e raw_syscalls:sys_enter,task-clock -p $PID -o stat.txt -- sleep $SECS &
    SP=$!
    N=$(taskset -c 6,7 wrk -t$TH -c$C -d${SECS}s http://127.0.0.1:3000/small |
        awk '/requests in/{print $1}')
    wait $SP
    SC=$(awk -F, '/raw_syscalls/{print $1}' stat.txt)
    MS=$(awk -F, '/task-clock/{print $1}' stat.txt)
    echo "$KIND c=$C requests $N  syscalls/req $(echo "scale=2; $SC / $N" | bc)  cpu us/req $(echo "scale=2; $MS * 1000 / $N" | bc)"
  fi
done
