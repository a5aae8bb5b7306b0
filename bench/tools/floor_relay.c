/* Floor relay: the least an HTTP/1.1 relay does between the bench's clients and its upstream, as a
 * measuring stick for what any relay can reach on this machine. Not a proxy: see bench/README.md.
 *
 *   bench-floor-relay LISTEN_PORT UPSTREAM_PORT [IDLE_CAP]
 *       Without IDLE_CAP each client connection keeps one upstream connection of its own for its
 *       whole life. With IDLE_CAP the upstream connections are shared: one is taken (or dialled)
 *       per request and kept idle afterwards only while fewer than IDLE_CAP are idle.
 *   bench-floor-relay LISTEN_PORT answer
 *       The floor of an HTTP server: the event loop answers every request itself with 12 bytes
 *       (a fixed answer of 77 bytes in all), for the front server's own figures.
 *   bench-floor-relay launch LISTEN_PORT [IDLE_CAP]
 *       Start-up floor: takes a free port as the launcher does, starts ./user-server with PORT
 *       set, dials it at once and again after every failed attempt plus a 50 ms pause, then
 *       listens on LISTEN_PORT and relays to it as above. Also the launcher's stand-in for
 *       bench/dev/cost.sh. FLOOR_PROBE_PAUSE_US changes the pause, to show what it costs.
 *
 * One event loop per CPU of the process's affinity (edge-triggered epoll); the first accepts and
 * deals new connections to the loops in turn. A request head is read whole and scanned only for
 * what frames its body (Content-Length, chunked) and for "Connection: close"; head and body go
 * to the upstream unchanged. The answer's head is scanned for its status and framing. A request
 * that came whole and an answer with a Content-Length body that came whole are relayed by the loop
 * (one recv and one send each way); a 101 turns the connection into a byte tunnel in the loop
 * (recv/send, splice once a read fills the buffer). Anything else (a body still to stream either
 * way, a chunked body, 1xx interim answers, a body delimited by the upstream's close) moves the
 * connection to a thread of its own that serves it with blocking calls for the rest of its life: a
 * Content-Length remainder passes through a pipe with splice, a chunked body passes on as each read
 * returns while its chunk sizes are followed to find its end.
 *
 * Environment, for comparisons: FLOOR_THREADS=1 serves every connection in a thread of its own
 * from the start; FLOOR_COPY=1 uses recv/send where splice would be used; FLOOR_SPIN=1 has the
 * loops poll without ever sleeping, burning their CPUs, to show what wake-ups cost.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BUF_SIZE (64 * 1024)
#define SPLICE_MIN (64 * 1024)
#define PIPE_SIZE (1024 * 1024)
#define MAX_IDLE 64

extern char** environ;

static int g_upstream_port;
static int g_idle_cap = -1; /* -1: one upstream connection per client connection */
static int g_copy;          /* recv/send only, no splice */
static int g_threads_only;  /* every connection in a thread of its own from the start */
static int g_answer;        /* no upstream: the loop answers every request itself */
static int g_spin;          /* the loops poll without sleeping (a measure of wake-up costs) */
static pthread_mutex_t g_pool_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_idle[MAX_IDLE];
static int g_idle_count;

/* ---- Small helpers ---- */

static int send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static int take_upstream(void) {
  int fd = -1;
  pthread_mutex_lock(&g_pool_lock);
  if (g_idle_count > 0) fd = g_idle[--g_idle_count];
  pthread_mutex_unlock(&g_pool_lock);
  return fd >= 0 ? fd : dial(g_upstream_port);
}

static void give_back_upstream(int fd) {
  pthread_mutex_lock(&g_pool_lock);
  if (g_idle_count < g_idle_cap) {
    g_idle[g_idle_count++] = fd;
    fd = -1;
  }
  pthread_mutex_unlock(&g_pool_lock);
  if (fd >= 0) close(fd);
}

/* The end of a head ("\r\n\r\n") in p[0, n): its length including the blank line, or 0. */
static size_t head_length(const char* p, size_t n) {
  const char* e = memmem(p, n, "\r\n\r\n", 4);
  return e ? (size_t)(e - p) + 4 : 0;
}

/* Head facts that frame a message; nothing else is read from the head. */
struct head {
  int status; /* responses only */
  int chunked;
  int has_length;
  uint64_t length;
  int close; /* "Connection: close", or an HTTP/1.0 message */
  int head_method;
};

static int token_in(const char* v, size_t n, const char* token) {
  size_t t = strlen(token);
  for (size_t i = 0; i + t <= n; ++i) {
    if (strncasecmp(v + i, token, t) == 0) return 1;
  }
  return 0;
}

static void scan_head(const char* p, size_t n, int response, struct head* h) {
  memset(h, 0, sizeof *h);
  const char* eol = memmem(p, n, "\r\n", 2);
  size_t first = eol ? (size_t)(eol - p) : n;
  if (response) {
    if (first >= 12) h->status = atoi(p + 9);
    h->close = first >= 8 && memcmp(p, "HTTP/1.0", 8) == 0;
  } else {
    h->head_method = first >= 5 && memcmp(p, "HEAD ", 5) == 0;
    h->close = first >= 8 && memcmp(p + first - 8, "HTTP/1.0", 8) == 0;
  }
  size_t at = first + 2;
  while (at < n) {
    const char* line = p + at;
    const char* end = memmem(line, n - at, "\r\n", 2);
    size_t len = end ? (size_t)(end - line) : n - at;
    const char* colon = memchr(line, ':', len);
    if (colon) {
      size_t name = (size_t)(colon - line);
      const char* v = colon + 1;
      size_t vlen = len - name - 1;
      if (name == 14 && strncasecmp(line, "content-length", 14) == 0) {
        h->has_length = 1;
        h->length = strtoull(v, NULL, 10);
      } else if (name == 17 && strncasecmp(line, "transfer-encoding", 17) == 0) {
        h->chunked = token_in(v, vlen, "chunked");
      } else if (name == 10 && strncasecmp(line, "connection", 10) == 0) {
        if (token_in(v, vlen, "close")) h->close = 1;
        if (token_in(v, vlen, "keep-alive")) h->close = 0;
      }
    }
    at += len + 2;
  }
}

/* Follows chunked framing over a byte stream, to find where the message ends. */
enum {
  CH_SIZE,
  CH_EXT,
  CH_SIZE_LF,
  CH_DATA,
  CH_DATA_CR,
  CH_DATA_LF,
  CH_LINE,
  CH_TRAILER,
  CH_END_LF,
  CH_DONE
};
struct chunker {
  int state;
  int digits;
  uint64_t left;
};

/* Feeds p[0, n): the bytes that belong to the message (fewer than n once it ended), or -1 when
 * the framing is broken. */
static ssize_t chunk_feed(struct chunker* c, const char* p, size_t n) {
  size_t i = 0;
  while (i < n && c->state != CH_DONE) {
    char ch = p[i];
    switch (c->state) {
      case CH_SIZE: {
        int v = ch >= '0' && ch <= '9'   ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                         : -1;
        if (v >= 0) {
          if (++c->digits > 15) return -1;
          c->left = c->left * 16 + (uint64_t)v;
        } else if (ch == '\r') {
          c->state = CH_SIZE_LF;
        } else if (ch == ';' || ch == ' ' || ch == '\t') {
          c->state = CH_EXT;
        } else {
          return -1;
        }
        ++i;
        break;
      }
      case CH_EXT:
        if (ch == '\r') c->state = CH_SIZE_LF;
        ++i;
        break;
      case CH_SIZE_LF:
        if (ch != '\n' || c->digits == 0) return -1;
        c->state = c->left == 0 ? CH_LINE : CH_DATA;
        ++i;
        break;
      case CH_DATA: {
        size_t take = n - i < c->left ? n - i : (size_t)c->left;
        i += take;
        c->left -= take;
        if (c->left == 0) c->state = CH_DATA_CR;
        break;
      }
      case CH_DATA_CR:
        if (ch != '\r') return -1;
        c->state = CH_DATA_LF;
        ++i;
        break;
      case CH_DATA_LF:
        if (ch != '\n') return -1;
        c->state = CH_SIZE;
        c->digits = 0;
        ++i;
        break;
      case CH_LINE: /* the start of a trailer line, or of the final blank line */
        c->state = ch == '\r' ? CH_END_LF : CH_TRAILER;
        ++i;
        break;
      case CH_TRAILER:
        if (ch == '\n') c->state = CH_LINE;
        ++i;
        break;
      case CH_END_LF:
        if (ch != '\n') return -1;
        c->state = CH_DONE;
        ++i;
        break;
    }
  }
  return (ssize_t)i;
}

/* ---- Body relays ---- */

enum { RESUME_NONE, RESUME_REQUEST, RESUME_ANSWER };

#define TUN_BUF (256 * 1024)

/* One direction of a tunnel in the event loop. */
struct dir {
  int src;
  int dst;
  char* buf;
  size_t off;
  size_t len;
  int drained; /* the last read found src empty: wait for its next edge */
  int eof;
  int blocked; /* dst is full: wait for it to take more */
  int pipe[2]; /* once a read fills the buffer, bytes go through this pipe with splice */
  size_t inpipe;
};
enum { GONE_NO, GONE_CLOSED, GONE_THREAD };

struct conn {
  int cfd;
  int ufd;
  int pipe[2];
  char* cbuf; /* bytes read from the client, not yet relayed */
  size_t clen;
  char* ubuf; /* bytes read from the upstream, not yet relayed */
  size_t ulen;
  /* Event loop state, and where a thread taking the connection over resumes. */
  struct head req;
  size_t hlen;
  int waiting; /* for the answer to req */
  int gone;
  int resume;
  struct dir* tun; /* after 101 in the event loop: [0] client to upstream, [1] back */
};

static int ensure_pipe(struct conn* c) {
  if (c->pipe[0] >= 0) return 0;
  if (pipe2(c->pipe, O_CLOEXEC) != 0) return -1;
  fcntl(c->pipe[1], F_SETPIPE_SZ, PIPE_SIZE);
  return 0;
}

/* Moves exactly n bytes from src to dst through the connection's pipe. */
static int splice_exact(struct conn* c, int src, int dst, uint64_t n) {
  if (ensure_pipe(c) != 0) return -1;
  while (n > 0) {
    size_t want = n < PIPE_SIZE ? (size_t)n : PIPE_SIZE;
    ssize_t in = splice(src, NULL, c->pipe[1], NULL, want, SPLICE_F_MOVE);
    if (in <= 0) {
      if (in < 0 && errno == EINTR) continue;
      return -1;
    }
    n -= (uint64_t)in;
    while (in > 0) {
      ssize_t out = splice(c->pipe[0], NULL, dst, NULL, (size_t)in, SPLICE_F_MOVE);
      if (out <= 0) {
        if (out < 0 && errno == EINTR) continue;
        return -1;
      }
      in -= out;
    }
  }
  return 0;
}

/* Moves exactly n bytes from src to dst: recv/send for small remainders, splice for large. */
static int relay_exact(struct conn* c, int src, int dst, uint64_t n, char* buf) {
  if (n >= SPLICE_MIN && !g_copy) return splice_exact(c, src, dst, n);
  while (n > 0) {
    ssize_t got = recv(src, buf, n < BUF_SIZE ? (size_t)n : BUF_SIZE, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return -1;
    }
    if (send_all(dst, buf, (size_t)got) != 0) return -1;
    n -= (uint64_t)got;
  }
  return 0;
}

/* Relays a chunked body whose first `have` bytes are already in buf[0, have) (not yet sent);
 * each read is passed on as it arrives. Bytes read past the body's end are kept at the start of
 * buf and counted in *rest. */
static int relay_chunked(int src, int dst, char* buf, size_t have, size_t* rest) {
  struct chunker ch = {CH_SIZE, 0, 0};
  for (;;) {
    if (have > 0) {
      ssize_t used = chunk_feed(&ch, buf, have);
      if (used < 0 || send_all(dst, buf, (size_t)used) != 0) return -1;
      if (ch.state == CH_DONE) {
        *rest = have - (size_t)used;
        memmove(buf, buf + used, *rest);
        return 0;
      }
    }
    ssize_t got = recv(src, buf, BUF_SIZE, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) {
        have = 0;
        continue;
      }
      return -1;
    }
    have = (size_t)got;
  }
}

/* ---- Tunnels (after 101) ---- */

struct pump {
  int src;
  int dst;
  int pipe[2];
};

static void* pump_run(void* arg) {
  struct pump* p = arg;
  char* buf = NULL;
  if (g_copy || pipe2(p->pipe, O_CLOEXEC) != 0) {
    p->pipe[0] = p->pipe[1] = -1;
    buf = malloc(BUF_SIZE);
  } else {
    fcntl(p->pipe[1], F_SETPIPE_SZ, PIPE_SIZE);
  }
  for (;;) {
    if (buf) {
      ssize_t got = recv(p->src, buf, BUF_SIZE, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || send_all(p->dst, buf, (size_t)got) != 0) break;
      continue;
    }
    ssize_t in = splice(p->src, NULL, p->pipe[1], NULL, PIPE_SIZE, SPLICE_F_MOVE);
    if (in < 0 && errno == EINTR) continue;
    if (in <= 0) break;
    while (in > 0) {
      ssize_t out = splice(p->pipe[0], NULL, p->dst, NULL, (size_t)in, SPLICE_F_MOVE);
      if (out < 0 && errno == EINTR) continue;
      if (out <= 0) goto done;
      in -= out;
    }
  }
done:
  /* The other direction may still be talking: pass the end on, then let it finish. */
  shutdown(p->dst, SHUT_WR);
  free(buf);
  if (p->pipe[0] >= 0) {
    close(p->pipe[0]);
    close(p->pipe[1]);
  }
  return NULL;
}

static void tunnel(struct conn* c) {
  struct pump up = {c->cfd, c->ufd, {-1, -1}};
  struct pump down = {c->ufd, c->cfd, {-1, -1}};
  pthread_t t;
  if (pthread_create(&t, NULL, pump_run, &down) != 0) return;
  pump_run(&up);
  pthread_join(t, NULL);
}

/* ---- One client connection, blocking ---- */

/* Reads until a whole head is in buf; its length, or 0 on close/error/overflow. */
static size_t read_head(int fd, char* buf, size_t* len) {
  for (;;) {
    size_t h = head_length(buf, *len);
    if (h) return h;
    if (*len == BUF_SIZE) return 0;
    ssize_t got = recv(fd, buf + *len, BUF_SIZE - *len, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    *len += (size_t)got;
  }
}

/* Sends the request whose head is cbuf[0, hlen) to the upstream, with its body. */
static int send_request(struct conn* c, size_t hlen, const struct head* req) {
  if (req->chunked) {
    if (send_all(c->ufd, c->cbuf, hlen) != 0) return -1;
    size_t rest = 0;
    memmove(c->cbuf, c->cbuf + hlen, c->clen - hlen);
    if (relay_chunked(c->cfd, c->ufd, c->cbuf, c->clen - hlen, &rest) != 0) return -1;
    c->clen = rest;
    return 0;
  }
  /* The head and what came with it of the body in one write, then the rest. */
  uint64_t body = req->has_length ? req->length : 0;
  size_t here = c->clen - hlen < body ? c->clen - hlen : (size_t)body;
  if (send_all(c->ufd, c->cbuf, hlen + here) != 0) return -1;
  c->clen -= hlen + here;
  memmove(c->cbuf, c->cbuf + hlen + here, c->clen);
  return relay_exact(c, c->cfd, c->ufd, body - here, c->ubuf);
}

/* After a complete answer: the upstream connection kept, given back to the pool, or closed. */
static void settle_upstream(struct conn* c, int keep_upstream) {
  if (g_idle_cap >= 0 && keep_upstream) {
    give_back_upstream(c->ufd);
    c->ufd = -1;
  } else if (!keep_upstream) {
    close(c->ufd);
    c->ufd = -1;
  }
}

/* Relays the answer to `req`, of which the first c->ulen bytes are in ubuf already; 1 to go on
 * with the next request, 0 to close. */
static int relay_answer(struct conn* c, const struct head* req) {
  struct head resp;
  size_t rlen;
  for (;;) {
    rlen = read_head(c->ufd, c->ubuf, &c->ulen);
    if (rlen == 0) return 0;
    scan_head(c->ubuf, rlen, 1, &resp);
    if (resp.status < 100 || resp.status >= 200 || resp.status == 101) break;
    if (send_all(c->cfd, c->ubuf, rlen) != 0) return 0;
    c->ulen -= rlen;
    memmove(c->ubuf, c->ubuf + rlen, c->ulen);
  }
  size_t ulen = c->ulen;
  c->ulen = 0;
  if (resp.status == 101) {
    /* Whatever followed the heads on either side goes first, then bytes flow unread. */
    if (send_all(c->cfd, c->ubuf, ulen) != 0) return 0;
    if (c->clen > 0 && send_all(c->ufd, c->cbuf, c->clen) != 0) return 0;
    tunnel(c);
    return 0;
  }
  int keep_client = !req->close;
  int keep_upstream = keep_client && !resp.close;
  if (req->head_method || resp.status == 204 || resp.status == 304) {
    if (send_all(c->cfd, c->ubuf, rlen) != 0) return 0;
  } else if (resp.chunked) {
    if (send_all(c->cfd, c->ubuf, rlen) != 0) return 0;
    size_t rest = 0;
    memmove(c->ubuf, c->ubuf + rlen, ulen - rlen);
    if (relay_chunked(c->ufd, c->cfd, c->ubuf, ulen - rlen, &rest) != 0) return 0;
  } else if (resp.has_length) {
    uint64_t here = ulen - rlen < resp.length ? ulen - rlen : resp.length;
    if (send_all(c->cfd, c->ubuf, rlen + (size_t)here) != 0) return 0;
    if (relay_exact(c, c->ufd, c->cfd, resp.length - here, c->ubuf) != 0) return 0;
  } else {
    /* Delimited by the upstream's close. */
    if (send_all(c->cfd, c->ubuf, ulen) != 0) return 0;
    for (;;) {
      ssize_t got = recv(c->ufd, c->ubuf, BUF_SIZE, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || send_all(c->cfd, c->ubuf, (size_t)got) != 0) break;
    }
    return 0;
  }
  settle_upstream(c, keep_upstream);
  return keep_client;
}

/* Relays one request and its answer; 1 to go on with the next request, 0 to close. */
static int exchange(struct conn* c) {
  size_t hlen = read_head(c->cfd, c->cbuf, &c->clen);
  if (hlen == 0) return 0;
  struct head req;
  scan_head(c->cbuf, hlen, 0, &req);
  if (c->ufd < 0) c->ufd = take_upstream();
  if (c->ufd < 0 || send_request(c, hlen, &req) != 0) return 0;
  c->ulen = 0;
  return relay_answer(c, &req);
}

static void release(struct conn* c) {
  close(c->cfd);
  if (c->ufd >= 0) close(c->ufd);
  if (c->pipe[0] >= 0) {
    close(c->pipe[0]);
    close(c->pipe[1]);
  }
  free(c->cbuf);
  free(c->ubuf);
  if (c->tun) {
    for (int i = 0; i < 2; ++i) {
      free(c->tun[i].buf);
      if (c->tun[i].pipe[0] >= 0) {
        close(c->tun[i].pipe[0]);
        close(c->tun[i].pipe[1]);
      }
    }
    free(c->tun);
  }
  free(c);
}

/* A connection's thread: picks up where the event loop left it (c->resume), then serves it
 * with blocking calls for the rest of its life. */
static void* serve(void* arg) {
  struct conn* c = arg;
  int go_on = 1;
  if (c->resume == RESUME_REQUEST) {
    go_on = send_request(c, c->hlen, &c->req) == 0;
    c->ulen = 0;
    if (go_on) go_on = relay_answer(c, &c->req);
  } else if (c->resume == RESUME_ANSWER) {
    go_on = relay_answer(c, &c->req);
  }
  while (go_on && exchange(c)) {
  }
  release(c);
  return NULL;
}

static struct conn* new_conn(int fd) {
  struct conn* c = calloc(1, sizeof *c);
  if (c == NULL) return NULL;
  c->cbuf = malloc(BUF_SIZE);
  c->ubuf = malloc(BUF_SIZE);
  c->cfd = fd;
  c->ufd = -1;
  c->pipe[0] = c->pipe[1] = -1;
  if (c->cbuf == NULL || c->ubuf == NULL) {
    release(c);
    return NULL;
  }
  return c;
}

static pthread_attr_t g_thread_attr;

static void start_thread(struct conn* c) {
  pthread_t t;
  if (pthread_create(&t, &g_thread_attr, serve, c) != 0) release(c);
}

/* ---- The event loop: small exchanges and tunnels ---- */

/* A request that comes whole with its body in one buffer, and an answer with a Content-Length
 * body (or none) that fits one buffer, are relayed here: one recv and one send each way; a 101
 * turns the connection into a tunnel, also served here. A connection with anything else (a
 * body to stream, chunked, interim answers) leaves the loop for a thread of its own. Sockets
 * stay blocking until a tunnel starts; reads use MSG_DONTWAIT after the loop's edge-triggered
 * readiness, and a whole request or answer (up to 64 KiB) is written with a blocking send,
 * which returns at once with peers that read, as the bench's clients do. */

struct worker {
  int epfd;
  int lfd;
  struct conn* done[128]; /* closed or handed over during a batch (at most one per event) */
  int ndone;
};

#define MAX_LOOPS 64
static struct worker* g_loops[MAX_LOOPS];
static int g_nloops;
static unsigned g_next_loop; /* the accepting loop's alone */

static void watch(struct worker* w, int fd, struct conn* c, uintptr_t tag, int op) {
  struct epoll_event ev;
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = (uintptr_t)c | tag;
  epoll_ctl(w->epfd, op, fd, &ev);
}

static void finish_later(struct worker* w, struct conn* c, int how) {
  if (c->gone) return;
  c->gone = how;
  epoll_ctl(w->epfd, EPOLL_CTL_DEL, c->cfd, NULL);
  if (c->ufd >= 0) epoll_ctl(w->epfd, EPOLL_CTL_DEL, c->ufd, NULL);
  w->done[w->ndone++] = c;
}

static void flush_done(struct worker* w) {
  for (int i = 0; i < w->ndone; ++i) {
    struct conn* c = w->done[i];
    if (c->gone == GONE_THREAD) {
      start_thread(c);
    } else {
      release(c);
    }
  }
  w->ndone = 0;
}

/* Reads what is there into buf[*len, BUF_SIZE): 1 on bytes or nothing yet, 0 on close. */
static int read_more(int fd, char* buf, size_t* len) {
  if (*len == BUF_SIZE) return 1;
  ssize_t got = recv(fd, buf + *len, BUF_SIZE - *len, MSG_DONTWAIT);
  if (got > 0) {
    *len += (size_t)got;
    return 1;
  }
  return got < 0 && (errno == EAGAIN || errno == EINTR);
}

/* Answer mode: every request that came whole gets the 12-byte answer from the loop itself. */
static void answer_requests(struct worker* w, struct conn* c) {
  static const char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nHello world\n";
  for (;;) {
    size_t hlen = head_length(c->cbuf, c->clen);
    if (hlen == 0) {
      if (c->clen == BUF_SIZE) finish_later(w, c, GONE_CLOSED);
      return;
    }
    scan_head(c->cbuf, hlen, 0, &c->req);
    uint64_t body = c->req.has_length ? c->req.length : 0;
    if (c->req.chunked || c->clen - hlen < body ||
        send_all(c->cfd, kAnswer, sizeof kAnswer - 1) != 0 || c->req.close) {
      finish_later(w, c, GONE_CLOSED);
      return;
    }
    c->clen -= hlen + (size_t)body;
    memmove(c->cbuf, c->cbuf + hlen + body, c->clen);
  }
}

static void try_request(struct worker* w, struct conn* c) {
  if (g_answer) {
    answer_requests(w, c);
    return;
  }
  size_t hlen = head_length(c->cbuf, c->clen);
  if (hlen == 0) {
    if (c->clen == BUF_SIZE) finish_later(w, c, GONE_CLOSED);
    return;
  }
  scan_head(c->cbuf, hlen, 0, &c->req);
  c->hlen = hlen;
  if (c->ufd < 0) {
    c->ufd = take_upstream();
    if (c->ufd < 0) {
      finish_later(w, c, GONE_CLOSED);
      return;
    }
    watch(w, c->ufd, c, 1, EPOLL_CTL_ADD);
  }
  uint64_t body = c->req.has_length ? c->req.length : 0;
  if (c->req.chunked || c->clen - hlen < body) {
    c->resume = RESUME_REQUEST;
    finish_later(w, c, GONE_THREAD);
    return;
  }
  size_t total = hlen + (size_t)body;
  if (send_all(c->ufd, c->cbuf, total) != 0) {
    finish_later(w, c, GONE_CLOSED);
    return;
  }
  c->clen -= total;
  memmove(c->cbuf, c->cbuf + total, c->clen);
  c->ulen = 0;
  c->waiting = 1;
}

/* Tunnels in the loop: each direction reads into its buffer and writes it on, with MSG_DONTWAIT;
 * a full destination stops that direction's reads until it drains (EPOLLOUT, asked for only
 * then). A read that returns less than the buffer found the socket empty, so the next read
 * waits for the source's next edge rather than being tried at once. */

/* The bulk form of pump(): socket to pipe to socket. No read is skipped here: a short splice
 * may mean a full pipe rather than an empty socket. */
static int pump_spliced(struct dir* d) {
  for (;;) {
    while (d->inpipe > 0) {
      ssize_t n =
          splice(d->pipe[0], NULL, d->dst, NULL, d->inpipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d->inpipe -= (size_t)n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        d->blocked = 1;
        return 0;
      }
      return -1;
    }
    d->blocked = 0;
    if (d->eof) return 0;
    ssize_t n =
        splice(d->src, NULL, d->pipe[1], NULL, PIPE_SIZE, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d->inpipe = (size_t)n;
      continue;
    }
    if (n == 0) {
      d->eof = 1;
      shutdown(d->dst, SHUT_WR);
      return 0;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

/* Moves what it can; -1 on an error. */
static int pump(struct dir* d) {
  for (;;) {
    while (d->off < d->len) {
      ssize_t n = send(d->dst, d->buf + d->off, d->len - d->off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        d->off += (size_t)n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        d->blocked = 1;
        return 0;
      }
      return -1;
    }
    if (d->pipe[0] >= 0) return pump_spliced(d);
    d->blocked = 0;
    if (d->eof || d->drained) return 0;
    ssize_t n = recv(d->src, d->buf, TUN_BUF, MSG_DONTWAIT);
    if (n > 0) {
      d->off = 0;
      d->len = (size_t)n;
      d->drained = n < TUN_BUF;
      if (!d->drained && !g_copy && pipe2(d->pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        /* A bulk stream: what is in the buffer goes first, the rest through the pipe. */
        fcntl(d->pipe[1], F_SETPIPE_SZ, PIPE_SIZE);
      }
      continue;
    }
    if (n == 0) {
      /* The other direction may still be talking: pass the end on, then let it finish. */
      d->eof = 1;
      shutdown(d->dst, SHUT_WR);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      d->drained = 1;
      return 0;
    }
    return -1;
  }
}

static void on_tunnel(struct worker* w, struct conn* c, uint32_t events, int upstream_side) {
  struct dir* from_here = &c->tun[upstream_side ? 1 : 0];
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) from_here->drained = 0;
  int was_blocked[2] = {c->tun[0].blocked, c->tun[1].blocked};
  if (pump(&c->tun[0]) != 0 || pump(&c->tun[1]) != 0 || (c->tun[0].eof && c->tun[1].eof)) {
    finish_later(w, c, GONE_CLOSED);
    return;
  }
  /* Write interest only while a direction waits on its destination. */
  for (int i = 0; i < 2; ++i) {
    if (c->tun[i].blocked == was_blocked[i]) continue;
    struct epoll_event ev;
    ev.events = EPOLLIN | EPOLLET | (c->tun[i].blocked ? EPOLLOUT : 0);
    ev.data.u64 = (uintptr_t)c | (i == 0 ? 1 : 0);
    epoll_ctl(w->epfd, EPOLL_CTL_MOD, c->tun[i].dst, &ev);
  }
}

static void start_tunnel(struct worker* w, struct conn* c) {
  /* Whatever followed the heads on either side goes first, then bytes flow unread. */
  if (send_all(c->cfd, c->ubuf, c->ulen) != 0 ||
      (c->clen > 0 && send_all(c->ufd, c->cbuf, c->clen) != 0)) {
    finish_later(w, c, GONE_CLOSED);
    return;
  }
  c->ulen = c->clen = 0;
  c->waiting = 0;
  c->tun = calloc(2, sizeof *c->tun);
  if (c->tun == NULL) {
    finish_later(w, c, GONE_CLOSED);
    return;
  }
  c->tun[0].src = c->tun[1].dst = c->cfd;
  c->tun[0].dst = c->tun[1].src = c->ufd;
  c->tun[0].buf = malloc(TUN_BUF);
  c->tun[1].buf = malloc(TUN_BUF);
  c->tun[0].pipe[0] = c->tun[0].pipe[1] = c->tun[1].pipe[0] = c->tun[1].pipe[1] = -1;
  /* Every call on these sockets from now on must return at once, splice's included. */
  fcntl(c->cfd, F_SETFL, fcntl(c->cfd, F_GETFL) | O_NONBLOCK);
  fcntl(c->ufd, F_SETFL, fcntl(c->ufd, F_GETFL) | O_NONBLOCK);
  if (c->tun[0].buf == NULL || c->tun[1].buf == NULL) {
    finish_later(w, c, GONE_CLOSED);
    return;
  }
  on_tunnel(w, c, EPOLLIN, 0);
  if (!c->gone) on_tunnel(w, c, EPOLLIN, 1);
}

static void on_upstream(struct worker* w, struct conn* c) {
  if (!c->waiting) {
    /* Nothing asked: a late edge for bytes already read, the upstream closing an idle
     * connection, or bytes it should not send. */
    char probe;
    ssize_t got = recv(c->ufd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    finish_later(w, c, GONE_CLOSED);
    return;
  }
  if (!read_more(c->ufd, c->ubuf, &c->ulen)) {
    finish_later(w, c, GONE_CLOSED);
    return;
  }
  size_t rlen = head_length(c->ubuf, c->ulen);
  if (rlen == 0) {
    if (c->ulen == BUF_SIZE) finish_later(w, c, GONE_CLOSED);
    return;
  }
  struct head resp;
  scan_head(c->ubuf, rlen, 1, &resp);
  size_t total = 0;
  if (resp.status >= 200 && (c->req.head_method || resp.status == 204 || resp.status == 304)) {
    total = rlen;
  } else if (resp.status >= 200 && !resp.chunked && resp.has_length &&
             resp.length <= c->ulen - rlen) {
    total = rlen + (size_t)resp.length;
  }
  if (resp.status == 101 && !g_threads_only) {
    start_tunnel(w, c);
    return;
  }
  if (total == 0) {
    c->resume = RESUME_ANSWER;
    finish_later(w, c, GONE_THREAD);
    return;
  }
  if (c->ulen != total || send_all(c->cfd, c->ubuf, total) != 0) {
    finish_later(w, c, GONE_CLOSED);
    return;
  }
  c->ulen = 0;
  c->waiting = 0;
  int keep_client = !c->req.close;
  int keep_upstream = keep_client && !resp.close;
  if (g_idle_cap >= 0 || !keep_upstream) epoll_ctl(w->epfd, EPOLL_CTL_DEL, c->ufd, NULL);
  settle_upstream(c, keep_upstream);
  if (!keep_client) {
    finish_later(w, c, GONE_CLOSED);
  } else if (c->clen > 0) {
    try_request(w, c);
  }
}

static void on_client(struct worker* w, struct conn* c) {
  if (!read_more(c->cfd, c->cbuf, &c->clen)) {
    finish_later(w, c, GONE_CLOSED);
    return;
  }
  if (!c->waiting) try_request(w, c);
}

static void on_accept(struct worker* w) {
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(w->lfd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct conn* c = new_conn(fd);
    if (c == NULL) {
      close(fd);
      continue;
    }
    if (g_threads_only) {
      start_thread(c);
      continue;
    }
    /* Dealt to the loops in turn, so that load spreads evenly whatever the ports hash to; the
     * loop it goes to is the only one that touches it from here on. */
    watch(g_loops[g_next_loop++ % g_nloops], fd, c, 0, EPOLL_CTL_ADD);
  }
}

static void* run_worker(void* arg) {
  struct worker* w = arg;
  struct epoll_event events[128];
  for (;;) {
    int n = epoll_wait(w->epfd, events, 128, g_spin ? 0 : -1);
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == 0) {
        on_accept(w);
        continue;
      }
      struct conn* c = (struct conn*)(uintptr_t)(tag & ~(uint64_t)1);
      if (c->gone) continue;
      if (c->tun) {
        on_tunnel(w, c, events[i].events, (int)(tag & 1));
      } else if (tag & 1) {
        on_upstream(w, c);
      } else {
        on_client(w, c);
      }
    }
    flush_done(w);
  }
  return NULL;
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 65535) != 0) return -1;
  return fd;
}

/* One event loop per CPU the process may run on; the first also accepts. */
static void serve_forever(int lfd) {
  pthread_attr_init(&g_thread_attr);
  pthread_attr_setdetachstate(&g_thread_attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&g_thread_attr, 64 * 1024);
  cpu_set_t cpus;
  g_nloops = 1;
  if (!g_threads_only && sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    g_nloops = CPU_COUNT(&cpus) < MAX_LOOPS ? CPU_COUNT(&cpus) : MAX_LOOPS;
  }
  for (int i = 0; i < g_nloops; ++i) {
    g_loops[i] = calloc(1, sizeof *g_loops[i]);
    g_loops[i]->lfd = lfd;
    g_loops[i]->epfd = epoll_create1(EPOLL_CLOEXEC);
  }
  struct epoll_event ev;
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(g_loops[0]->epfd, EPOLL_CTL_ADD, lfd, &ev);
  for (int i = 1; i < g_nloops; ++i) {
    pthread_t t;
    pthread_create(&t, NULL, run_worker, g_loops[i]);
  }
  run_worker(g_loops[0]);
}

/* ---- Start-up floor ---- */

static int free_port(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && listen(fd, SOMAXCONN) == 0 &&
      getsockname(fd, (struct sockaddr*)&a, &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

static int launch(int listen_port) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int port = free_port();
  if (port < 0) return 1;
  /* The environment as it is, its PORT replaced. */
  size_t n = 0;
  while (environ[n]) ++n;
  char** env = calloc(n + 2, sizeof *env);
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (strncmp(environ[i], "PORT=", 5) != 0) env[k++] = environ[i];
  }
  char port_var[16];
  snprintf(port_var, sizeof port_var, "PORT=%d", port);
  env[k++] = port_var;
  env[k] = NULL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  char* argv[] = {"./user-server", NULL};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, NULL, argv, env) != 0) return 1;
  /* The probe as the launcher must make it: at once, then again 50 ms after each failure.
   * FLOOR_PROBE_PAUSE_US changes the pause, to show what it costs. */
  long pause_us = 50000;
  if (getenv("FLOOR_PROBE_PAUSE_US")) pause_us = atol(getenv("FLOOR_PROBE_PAUSE_US"));
  if (pause_us < 1) pause_us = 1;
  for (long waited = 0; waited < 30000000; waited += pause_us) {
    int fd = dial(port);
    if (fd >= 0) {
      close(fd);
      g_upstream_port = port;
      int lfd = listen_on(listen_port);
      if (lfd < 0) return 1;
      serve_forever(lfd);
      return 1;
    }
    struct timespec pause = {pause_us / 1000000, (pause_us % 1000000) * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  return 1;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* copy = getenv("FLOOR_COPY");
  g_copy = copy != NULL && strcmp(copy, "1") == 0;
  const char* threads = getenv("FLOOR_THREADS");
  g_threads_only = threads != NULL && strcmp(threads, "1") == 0;
  const char* spin = getenv("FLOOR_SPIN");
  g_spin = spin != NULL && strcmp(spin, "1") == 0;
  if (argc >= 3 && strcmp(argv[1], "launch") == 0) {
    if (argc > 3) g_idle_cap = atoi(argv[3]) < MAX_IDLE ? atoi(argv[3]) : MAX_IDLE;
    return launch(atoi(argv[2]));
  }
  if (argc < 3) {
    fprintf(stderr,
            "usage: bench-floor-relay LISTEN_PORT UPSTREAM_PORT [IDLE_CAP]\n"
            "       bench-floor-relay LISTEN_PORT answer\n"
            "       bench-floor-relay launch LISTEN_PORT [IDLE_CAP]\n");
    return 2;
  }
  g_answer = strcmp(argv[2], "answer") == 0;
  if (g_answer) g_threads_only = 0;
  g_upstream_port = atoi(argv[2]);
  if (argc > 3) {
    g_idle_cap = atoi(argv[3]);
    if (g_idle_cap < 0) g_idle_cap = 0;
    if (g_idle_cap > MAX_IDLE) g_idle_cap = MAX_IDLE;
  }
  int port = atoi(argv[1]);
  int lfd = listen_on(port);
  if (lfd < 0) {
    perror("bench-floor-relay: listen");
    return 1;
  }
  serve_forever(lfd);
  return 1;
}
