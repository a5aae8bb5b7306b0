#!/bin/sh
# perf profile of the launcher under wrk: unshare -n sh perf.sh LAUNCHER CONNS SECONDS OUT
DEV=$(dirname "$(realpath "$0")"); LAUNCHER=$(realpath "$1"); C=$2; S=$3; OUT=$(realpath -m "$4")
ip link set lo up
D=$(mktemp -d); cd "$D"
printf 'hello world\n' > small
. "$DEV/nginx_user_server.sh"
taskset -c 2-5 "$LAUNCHER" >l.log 2>&1 & LP=$!
trap 'kill $LP $(cat $D/us.pid) 2>/dev/null' EXIT
for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.05; done
eval "${TRACER:-perf record -F 4999 -g -p $LP -o $OUT -- sleep $S}" >/dev/null 2>&1 &
PP=$!
taskset -c 6,7 wrk -t$([ $C -gt 1 ] && echo 2 || echo 1) -c$C -d${S}s http://127.0.0.1:3000/small | grep Req
wait $PP
