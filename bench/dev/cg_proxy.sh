#!/bin/sh
# User-space instructions per proxied request under callgrind: bench-proxy-harness (the
# launcher's front service without the child process) in front of nginx, wrk at C connections
# (default 1) for SECS seconds after a warm-up; the counts are zeroed before and dumped after
# the measured run, so start-up is left out. callgrind_annotate --inclusive=yes OUTDIR/cg.out.*
# shows where they go. Compare two builds by running this for each, twice.
#   unshare -n sh cg_proxy.sh HARNESS OUTDIR [SECS]
set -e
DEV=$(dirname "$(realpath "$0")"); BIN=$(realpath "$1"); OUT=$(realpath -m "$2"); SECS=${3:-5}
mkdir -p "$OUT"
ip link set lo up
D=$(mktemp -d); cd "$D"
trap 'kill $PID $(cat $D/us.pid 2>/dev/null) 2>/dev/null; sleep 0.3; rm -rf "$D"' EXIT
printf 'hello world\n' > small
. "$DEV/nginx_user_server.sh"
PORT=41000 sh ./user-server >uslog 2>&1 &
sleep 0.3
taskset -c 2-5 valgrind --tool=callgrind --callgrind-out-file="$OUT/cg.out" "$BIN" 41000 >log 2>&1 &
PID=$!
for k in $(seq 400); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.05; done
taskset -c 6,7 wrk -t1 -c4 -d1s http://127.0.0.1:3000/small >/dev/null
callgrind_control -z $PID >/dev/null 2>&1
N=$(taskset -c 6,7 wrk -t1 -c"${C:-1}" -d"${SECS}s" http://127.0.0.1:3000/small |
  awk '/requests in/{print $1}')
rm -f "$OUT"/cg.out.*
callgrind_control -d $PID >/dev/null 2>&1
sleep 0.5
IR=$(cat "$OUT"/cg.out.* | awk '/^summary:|^totals:/{print $2; exit}')
echo "requests $N  instructions/req $(echo "$IR / $N" | bc)"
