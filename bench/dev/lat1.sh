#!/bin/sh
# Added latency at 1 connection, variants interleaved: per round and variant a fresh start in front
# of the nginx user server, then wrk -c1 p50 straight to the upstream and through the variant, with
# what a busy machine does not move alongside (per request: syscalls, context switches, CPU
# migrations, CPU time of the whole process), then medians per variant.
#   unshare -n sh bench/dev/lat1.sh ROUNDS SECONDS NAME=launcher:BINARY NAME=floor:FLOOR_BINARY ...
# A `floor` variant is bench-floor-relay in its launch mode. Proxy on CPUs 2-5, wrk on 6,7.
set -e
DEV=$(dirname "$(realpath "$0")"); ROUNDS=$1; SECS=$2; shift 2
ip link set lo up
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
p50() { awk '/^ +50%/ {v = $2; if (v ~ /ms$/) v *= 1000; print v + 0}'; }
for r in $(seq "$ROUNDS"); do
  for v in "$@"; do
    name=${v%%=*}; rest=${v#*=}; kind=${rest%%:*}; bin=$(realpath "${rest#*:}")
    D=$(mktemp -d); cd "$D"; printf 'hello world\n' > small
    . "$DEV/nginx_user_server.sh"
    if [ "$kind" = floor ]; then taskset -c 2-5 "$bin" launch 3000 >log 2>&1 & PID=$!
    else taskset -c 2-5 "$bin" >log 2>&1 & PID=$!; fi
    for k in $(seq 400); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.05; done
    UP=$(sed -n 's/.*listen 127.0.0.1:\([0-9]*\);.*/\1/p' us.conf)
    taskset -c 6,7 wrk -t1 -c1 -d1s http://127.0.0.1:3000/small >/dev/null
    d=$(taskset -c 6,7 wrk -t1 -c1 -d"${SECS}s" --latency "http://127.0.0.1:$UP/small" | p50)
    perf stat -x, -e task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter -p $PID \
      -o stat.txt -- sleep "$SECS" 2>/dev/null &
    SP=$!
    res=$(taskset -c 6,7 wrk -t1 -c1 -d"${SECS}s" --latency http://127.0.0.1:3000/small)
    wait $SP
    n=$(echo "$res" | awk '/requests in/ {print $1}')
    p=$(echo "$res" | p50)
    echo "$p - $d" | bc >> "$OUT/$name.added"
    awk -F, -v n="$n" -v o="$OUT/$name" '$3 != "" {v = $1 / n; if ($3 == "task-clock") v *= 1000;
      print v >> (o "." $3)}' stat.txt
    echo "round $r $name: direct p50 $d us, through $p us ($n requests)"
    kill $PID; kill "$(cat us.pid)" 2>/dev/null || true; sleep 0.3; cd /; rm -rf "$D"
  done
done
med() { sort -g "$1" | awk '{a[NR] = $1} END {printf "%.2f", a[int((NR + 1) / 2)]}'; }
for v in "$@"; do
  name=${v%%=*}
  echo "$name: added p50 $(med "$OUT/$name.added") us; per request: syscalls" \
    "$(med "$OUT/$name.raw_syscalls:sys_enter"), context switches $(med "$OUT/$name.context-switches")," \
    "migrations $(med "$OUT/$name.cpu-migrations"), CPU $(med "$OUT/$name.task-clock") us"
done
