/* Floor relay: the least an HTTP/1.1 relay does between the bench's clients and its upstream, as a
 * measuring stick for what any relay can reach on this machine. Not a proxy: see bench/README.md.
 *
 *   bench-floor-relay LISTEN_PORT UPSTREAM_PORT [IDLE_CAP]
 *       Without IDLE_CAP each client connection keeps one upstream connection of its own for its
 *       whole life. With IDLE_CAP the upstream connections are shared: one is taken (or dialled)
 *       per request and kept idle afterwards only while fewer than IDLE_CAP are idle.
 *   bench-floor-relay launch LISTEN_PORT
 *       Start-up floor: takes a free port as the launcher does, starts ./user-server with PORT
 *       set, dials it at once and again after every failed attempt plus a 50 ms pause, then
 *       listens on LISTEN_PORT and relays to it (one upstream connection per client).
 *
 * One thread per client connection, blocking system calls. A request head is read whole and
 * scanned only for what frames its body (Content-Length, chunked) and for "Upgrade" and
 * "Connection: close"; the head and the body go to the upstream unchanged. The answer's head is
 * scanned for its status and framing: 1xx heads are passed on and the next head awaited, 101
 * turns the connection into a byte tunnel both ways, a Content-Length body is passed on byte for
 * byte (large remainders through a pipe with splice), a chunked body is passed on as each read
 * returns while its chunk sizes are followed to find its end, and a body without either runs to
 * the upstream's close. FLOOR_COPY=1 in the environment uses recv/send instead of splice.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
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
  int close;   /* "Connection: close", or an HTTP/1.0 message */
  int upgrade; /* requests only: an "Upgrade" field */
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
      } else if (name == 7 && strncasecmp(line, "upgrade", 7) == 0) {
        h->upgrade = 1;
      }
    }
    at += len + 2;
  }
}

/* Follows chunked framing over a byte stream, to find where the message ends. */
enum { CH_SIZE, CH_EXT, CH_SIZE_LF, CH_DATA, CH_DATA_CR, CH_DATA_LF, CH_LINE, CH_TRAILER,
       CH_END_LF, CH_DONE };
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

struct conn {
  int cfd;
  int ufd;
  int pipe[2];
  char* cbuf; /* bytes read from the client, not yet relayed */
  size_t clen;
  char* ubuf;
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

/* ---- One client connection ---- */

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

/* Relays one request and its answer; 1 to go on with the next request, 0 to close. */
static int exchange(struct conn* c) {
  size_t hlen = read_head(c->cfd, c->cbuf, &c->clen);
  if (hlen == 0) return 0;
  struct head req;
  scan_head(c->cbuf, hlen, 0, &req);
  if (c->ufd < 0) c->ufd = take_upstream();
  if (c->ufd < 0) return 0;

  /* The request: its head and what came with it of the body in one write, then the rest. */
  if (req.chunked) {
    if (send_all(c->ufd, c->cbuf, hlen) != 0) return 0;
    size_t rest = 0;
    memmove(c->cbuf, c->cbuf + hlen, c->clen - hlen);
    if (relay_chunked(c->cfd, c->ufd, c->cbuf, c->clen - hlen, &rest) != 0) return 0;
    c->clen = rest;
  } else {
    uint64_t body = req.has_length ? req.length : 0;
    size_t here = c->clen - hlen < body ? c->clen - hlen : (size_t)body;
    if (send_all(c->ufd, c->cbuf, hlen + here) != 0) return 0;
    c->clen -= hlen + here;
    memmove(c->cbuf, c->cbuf + hlen + here, c->clen);
    if (relay_exact(c, c->cfd, c->ufd, body - here, c->ubuf) != 0) return 0;
  }

  /* The answer: interim heads, then the final head and its body. */
  size_t ulen = 0;
  struct head resp;
  size_t rlen;
  for (;;) {
    rlen = read_head(c->ufd, c->ubuf, &ulen);
    if (rlen == 0) return 0;
    scan_head(c->ubuf, rlen, 1, &resp);
    if (resp.status < 100 || resp.status >= 200 || resp.status == 101) break;
    if (send_all(c->cfd, c->ubuf, rlen) != 0) return 0;
    ulen -= rlen;
    memmove(c->ubuf, c->ubuf + rlen, ulen);
  }
  if (resp.status == 101) {
    /* Whatever followed the heads on either side goes first, then bytes flow unread. */
    if (send_all(c->cfd, c->ubuf, ulen) != 0) return 0;
    if (c->clen > 0 && send_all(c->ufd, c->cbuf, c->clen) != 0) return 0;
    tunnel(c);
    return 0;
  }
  int keep_client = !req.close;
  int keep_upstream = keep_client && !resp.close;
  if (req.head_method || resp.status == 204 || resp.status == 304) {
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
  if (g_idle_cap >= 0 && keep_upstream) {
    give_back_upstream(c->ufd);
    c->ufd = -1;
  } else if (!keep_upstream) {
    close(c->ufd);
    c->ufd = -1;
  }
  return keep_client;
}

static void* serve(void* arg) {
  struct conn* c = arg;
  c->cbuf = malloc(BUF_SIZE);
  c->ubuf = malloc(BUF_SIZE);
  if (c->cbuf && c->ubuf) {
    while (exchange(c)) {
    }
  }
  close(c->cfd);
  if (c->ufd >= 0) close(c->ufd);
  if (c->pipe[0] >= 0) {
    close(c->pipe[0]);
    close(c->pipe[1]);
  }
  free(c->cbuf);
  free(c->ubuf);
  free(c);
  return NULL;
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

static void accept_loop(int lfd) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  for (;;) {
    int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) usleep(1000);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct conn* c = calloc(1, sizeof *c);
    pthread_t t;
    if (c == NULL) {
      close(fd);
      continue;
    }
    c->cfd = fd;
    c->ufd = -1;
    c->pipe[0] = c->pipe[1] = -1;
    if (pthread_create(&t, &attr, serve, c) != 0) {
      close(fd);
      free(c);
    }
  }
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
  /* The probe as the launcher must make it: at once, then again 50 ms after each failure. */
  for (int attempt = 0; attempt < 600; ++attempt) {
    int fd = dial(port);
    if (fd >= 0) {
      close(fd);
      g_upstream_port = port;
      int lfd = listen_on(listen_port);
      if (lfd < 0) return 1;
      accept_loop(lfd);
    }
    struct timespec pause = {0, 50 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  return 1;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* copy = getenv("FLOOR_COPY");
  g_copy = copy != NULL && strcmp(copy, "1") == 0;
  if (argc >= 3 && strcmp(argv[1], "launch") == 0) return launch(atoi(argv[2]));
  if (argc < 3) {
    fprintf(stderr, "usage: bench-floor-relay LISTEN_PORT UPSTREAM_PORT [IDLE_CAP]\n"
                    "       bench-floor-relay launch LISTEN_PORT\n");
    return 2;
  }
  g_upstream_port = atoi(argv[2]);
  if (argc > 3) {
    g_idle_cap = atoi(argv[3]);
    if (g_idle_cap < 0) g_idle_cap = 0;
    if (g_idle_cap > MAX_IDLE) g_idle_cap = MAX_IDLE;
  }
  int lfd = listen_on(atoi(argv[1]));
  if (lfd < 0) {
    perror("bench-floor-relay: listen");
    return 1;
  }
  accept_loop(lfd);
  return 1;
}
