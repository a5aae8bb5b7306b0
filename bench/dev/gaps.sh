#!/bin/sh
# Where a kept-alive request at 1 connection spends its time in the relay: the system calls'
# entries and exits are recorded (perf, raw_syscalls) while wrk -c1 runs, and per thread the time
# from each call's exit to the next call's entry (user space: parsing, the handler, the event
# loop) and inside each call are given as medians, per pair of calls. A call's tracepoints add
# about 1 us to each gap: compare against the floor relay, which does next to nothing between its
# calls, rather than reading the figures alone.
#   unshare -n sh bench/dev/gaps.sh launcher|floor BINARY [SECONDS]
set -e
DEV=$(dirname "$(realpath "$0")"); KIND=$1; BIN=$(realpath "$2"); SECS=${3:-2}
ip link set lo up
D=$(mktemp -d); cd "$D"
trap 'kill $PID $(cat $D/us.pid 2>/dev/null) 2>/dev/null; sleep 0.2; rm -rf "$D"' EXIT
printf 'hello world\n' > small
. "$DEV/nginx_user_server.sh"
if [ "$KIND" = floor ]; then
  taskset -c 2-5 "$BIN" launch 3000 >log 2>&1 & PID=$!
else
  taskset -c 2-5 "$BIN" >log 2>&1 & PID=$!
fi
for k in $(seq 400); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.05; done
taskset -c 6,7 wrk -t1 -c1 -d1s http://127.0.0.1:3000/small >/dev/null
perf record -q -e raw_syscalls:sys_enter,raw_syscalls:sys_exit -p $PID -o rec.data \
  -- sleep $((SECS + 1)) >/dev/null 2>&1 &
RP=$!
sleep 0.5
taskset -c 6,7 wrk -t1 -c1 -d"${SECS}s" http://127.0.0.1:3000/small | grep Requests
wait $RP
perf script -i rec.data 2>/dev/null | /usr/bin/python3 -c '
import re, statistics, sys
names = {232: "epoll_wait", 47: "recvmsg", 45: "recvfrom", 44: "sendto", 46: "sendmsg",
         20: "writev", 1: "write", 0: "read", 202: "futex", 286: "timerfd_settime"}
pat = re.compile(r"^\s*\S+\s+(\d+)\s+\[\d+\]\s+([\d.]+):\s+raw_syscalls:sys_(enter|exit):\s+NR (\d+)")
last, between, inside = {}, {}, {}
for line in sys.stdin:
    m = pat.match(line)
    if not m:
        continue
    tid, t, kind, nr = m.group(1), float(m.group(2)), m.group(3), int(m.group(4))
    name = names.get(nr, "nr%d" % nr)
    prev = last.get(tid)
    if kind == "exit" and prev and prev[0] == "enter" and prev[1] == name:
        inside.setdefault(name, []).append((t - prev[2]) * 1e6)
    if kind == "enter" and prev and prev[0] == "exit":
        between.setdefault(prev[1] + " -> " + name, []).append((t - prev[2]) * 1e6)
    last[tid] = (kind, name, t)
print("user space between calls, median us:")
for k, v in sorted(between.items()):
    if len(v) > 100:
        print("  %-26s %7d  %6.1f" % (k, len(v), statistics.median(v)))
print("inside calls, median us:")
for k, v in sorted(inside.items()):
    if len(v) > 100:
        print("  %-26s %7d  %6.1f" % (k, len(v), statistics.median(v)))
'
