#!/bin/sh
# WebSocket round trips through each launcher, in interleaved rounds: round trips/s, the
# launcher's CPU time per round trip (perf task-clock) and its system calls per round trip,
# the figures that a busy machine moves far less than round trips/s. 32-byte messages, one in
# flight per connection.
#   unshare -n sh bench/dev/ws_cost.sh TOOLS_DIR ROUNDS CONNS SECONDS LAUNCHER...
# Launcher on CPUs 0,1; bench client on 2,3; upstream on 4,5.
TOOLS=$(realpath "$1"); R=$2; CONNS=$3; SECS=$4; shift 4
LS=""; for L in "$@"; do LS="$LS $(realpath "$L")"; done
ip link set lo up
D=$(mktemp -d); cd "$D"
printf '#!/bin/sh\nexec taskset -c 4,5 %s/bench-upstream $PORT 2\n' "$TOOLS" > user-server
chmod +x user-server
for r in $(seq "$R"); do
  for L in $LS; do
    taskset -c 0,1 "$L" > /dev/null 2>&1 & LP=$!
    for k in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:3000/stats && break; sleep 0.02; done
    perf stat -e task-clock,syscalls:sys_enter_recvfrom,syscalls:sys_enter_recvmsg,syscalls:sys_enter_sendto,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_ctl \
      -p $LP -o "$D/ps" & W=$!
    sleep 0.2
    out=$(taskset -c 2,3 "$TOOLS/bench-client" ws-rtt 3000 "$CONNS" "$SECS" 32 2)
    kill -INT $W; wait $W
    rt=$(echo "$out" | sed 's/.*"round_trips": \([0-9]*\).*/\1/')
    rps=$(echo "$out" | sed 's/.*"rtt_per_s": \([0-9.]*\).*/\1/')
    awk -v rt="$rt" -v rps="$rps" -v L="$L" '
      {gsub(",", "", $1)} /task-clock/ {cpu=$1} /recvfrom/ {rv=$1} /recvmsg/ {rm=$1} /sendto/ {sd=$1}
      /epoll_wait/ {ew=$1} /epoll_ctl/ {ec=$1}
      END {printf "%s: rt/s %.0f  cpu/rt %.2f us  per rt: recvfrom %.2f recvmsg %.2f sendto %.2f epoll_wait %.3f epoll_ctl %.3f\n",
           L, rps, cpu * 1000 / rt, rv / rt, rm / rt, sd / rt, ew / rt, ec / rt}' "$D/ps"
    kill $LP; wait $LP 2>/dev/null
  done
done
rm -rf "$D"
