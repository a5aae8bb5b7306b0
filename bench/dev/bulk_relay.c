// Minimal TCP relay, the floor for what a relay that is a process of its own reaches on this
// machine: accept, connect, then one blocking thread per direction moving bytes with splice
// through a pipe (MODE splice) or with read and send through a buffer (MODE copy).
//   cc -O2 -o bulk_relay bulk_relay.c -lpthread
//   bulk_relay LISTEN_PORT UPSTREAM_PORT [splice|copy] [PIPE_OR_BUFFER_BYTES]
// Knobs for experiments: FLOOR_MORE=1 (SPLICE_F_MORE on the splice into the socket),
// FLOOR_SNDBUF=N and FLOOR_RCVBUF=N (socket buffer sizes on both sockets).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int useSplice = 1;
static size_t unit = 1 << 20;
static unsigned moreFlag = 0;

struct pair {
  int from, to;
  int *left;  // directions still running on this connection
};

static void *pump(void *p) {
  struct pair *q = p;
  if (useSplice) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) goto out;
    fcntl(fds[1], F_SETPIPE_SZ, (int)unit);
    for (;;) {
      ssize_t n = splice(q->from, 0, fds[1], 0, unit, SPLICE_F_MOVE);
      if (n <= 0) break;
      // Exactly what the pipe holds: asking for more would mark the last bytes "more to come".
      while (n > 0) {
        ssize_t m = splice(fds[0], 0, q->to, 0, (size_t)n, SPLICE_F_MOVE | moreFlag);
        if (m <= 0) goto closePipe;
        n -= m;
      }
    }
  closePipe:
    close(fds[0]);
    close(fds[1]);
  } else {
    char *buf = malloc(unit);
    ssize_t n;
    while ((n = read(q->from, buf, unit)) > 0)
      if (send(q->to, buf, (size_t)n, MSG_NOSIGNAL) != n) break;
    free(buf);
  }
out:
  shutdown(q->to, SHUT_WR);
  if (__atomic_sub_fetch(q->left, 1, __ATOMIC_ACQ_REL) == 0) {
    close(q->from);
    close(q->to);
    free(q->left);
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  if (argc > 3) useSplice = strcmp(argv[3], "copy") != 0;
  if (argc > 4) unit = (size_t)atol(argv[4]);
  if (getenv("FLOOR_MORE")) moreFlag = SPLICE_F_MORE;
  int sndbuf = getenv("FLOOR_SNDBUF") ? atoi(getenv("FLOOR_SNDBUF")) : 0;
  int rcvbuf = getenv("FLOOR_RCVBUF") ? atoi(getenv("FLOOR_RCVBUF")) : 0;
  signal(SIGPIPE, SIG_IGN);
  int one = 1, l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(l, (void *)&a, sizeof a) || listen(l, 128)) return 1;
  for (;;) {
    int c = accept4(l, 0, 0, SOCK_CLOEXEC), u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in b = a;
    b.sin_port = htons(atoi(argv[2]));
    if (c < 0 || connect(u, (void *)&b, sizeof b)) {
      close(c);
      close(u);
      continue;
    }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (sndbuf) {
      setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      setsockopt(u, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    }
    if (rcvbuf) {
      setsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      setsockopt(u, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    struct pair *p = malloc(2 * sizeof *p);
    int *left = malloc(sizeof *left);
    *left = 2;
    pthread_t t;
    p[0] = (struct pair){c, u, left};
    p[1] = (struct pair){u, c, left};
    pthread_create(&t, 0, pump, &p[0]);
    pthread_detach(t);
    pthread_create(&t, 0, pump, &p[1]);
    pthread_detach(t);
  }
}
