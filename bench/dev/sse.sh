#!/bin/sh
# Event-stream delay per event (p50, us): direct, through a minimal relay (the floor for any
# proxy that is a process of its own: one thread per direction, blocking read and send) and
# through each launcher given, in interleaved rounds. Needs the bench tools (make bench builds
# them in build/bench, or BENCH_TOOLS=DIR).
# Usage: unshare -n sh bench/dev/sse.sh ROUNDS EVENTS LAUNCHER...
set -e
ROUNDS=$1; EV=$2; shift 2
T=$(realpath "${BENCH_TOOLS:-build/bench}")
LAUNCHERS=""
for L in "$@"; do LAUNCHERS="$LAUNCHERS $(realpath "$L")"; done
ip link set lo up
D=$(mktemp -d)
cat > "$D/relay.c" <<'EOC'
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
struct pair { int from, to; };
static void *pump(void *p) {
  struct pair *q = p; char buf[16384]; ssize_t n;
  while ((n = read(q->from, buf, sizeof buf)) > 0)
    if (send(q->to, buf, (size_t)n, MSG_NOSIGNAL) != n) break;
  shutdown(q->to, SHUT_WR); return 0;
}
int main(int argc, char **argv) {
  int one = 1, l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (argc < 3 || bind(l, (void *)&a, sizeof a) || listen(l, 128)) return 1;
  for (;;) {
    int c = accept4(l, 0, 0, SOCK_CLOEXEC), u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in b = a; b.sin_port = htons(atoi(argv[2]));
    if (c < 0 || connect(u, (void *)&b, sizeof b)) { close(c); close(u); continue; }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct pair *p = malloc(2 * sizeof *p); pthread_t t;
    p[0] = (struct pair){c, u}; p[1] = (struct pair){u, c};
    pthread_create(&t, 0, pump, &p[0]); pthread_detach(t);
    pthread_create(&t, 0, pump, &p[1]); pthread_detach(t);
  }
}
EOC
cc -O2 -o "$D/relay" "$D/relay.c" -lpthread
cd "$D"
taskset -c 6 "$T/bench-upstream" 18000 1 & UPID=$!
taskset -c 2,3 ./relay 3001 18000 & RPID=$!
i=0
for L in $LAUNCHERS; do
  i=$((i+1)); mkdir "l$i"
  printf '#!/bin/sh\nexec taskset -c 6 %s/bench-upstream "$PORT" 1\n' "$T" > "l$i/user-server"
  chmod +x "l$i/user-server"
done
for k in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:18000/small && break; sleep 0.02; done
p50() { taskset -c 7 "$T/bench-client" sse "$1" "$EV" 1000 | sed 's/.*"p50_us": \([0-9.]*\).*/\1/'; }
for r in $(seq "$ROUNDS"); do
  line="direct $(p50 18000) relay $(p50 3001)"
  i=0
  for L in $LAUNCHERS; do
    i=$((i+1)); cd "$D/l$i"
    taskset -c 2,3 "$L" > log 2>&1 & LP=$!
    for k in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:3000/small && break; sleep 0.02; done
    line="$line $(basename "$L") $(p50 3000)"
    kill $LP; wait $LP 2>/dev/null || true
    cd "$D"
  done
  echo "$line"
done
kill $UPID $RPID; wait 2>/dev/null || true
rm -rf "$D"
