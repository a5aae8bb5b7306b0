// Paired bulk transfers: one kept-alive connection per target, and every round moves one 64 MiB
// body through each target in turn (the order rotating), so that the ratio to the first target
// is taken between transfers a few tens of milliseconds apart, which a busy machine moves far
// less than rates taken seconds apart.
//   cc -O2 -o bulk_pair bulk_pair.c
//   bulk_pair ROUNDS PATH NAME:PORT...         (MODE=up: POST UP_BYTES to /upload instead)
// Prints per target the median MB/s (10^6 bytes), its quartiles and the median over rounds of
// the ratio to the first target; PAIRWISE=1 adds the ratios between the other targets.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_TARGETS 8
#define MAX_ROUNDS 4096

static char *buf;
static const size_t cap = 1 << 20;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), one = 1;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static void sendAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      perror("send");
      exit(1);
    }
    p += w;
    n -= (size_t)w;
  }
}

// Reads one answer with a Content-Length body; returns the body's length.
static long long readAnswer(int fd) {
  size_t have = 0;
  char *end;
  for (;;) {
    ssize_t n = recv(fd, buf + have, cap - have, 0);
    if (n <= 0) {
      fprintf(stderr, "closed before a head\n");
      exit(1);
    }
    have += (size_t)n;
    buf[have] = 0;
    if ((end = strstr(buf, "\r\n\r\n"))) break;
  }
  char *cl = strcasestr(buf, "content-length:");
  if (!cl || cl > end) {
    fprintf(stderr, "no Content-Length\n");
    exit(1);
  }
  long long len = atoll(cl + 15), got = (long long)have - (end + 4 - buf);
  while (got < len) {
    size_t want = len - got < (long long)cap ? (size_t)(len - got) : cap;
    ssize_t n = recv(fd, buf, want, 0);
    if (n <= 0) {
      fprintf(stderr, "closed inside a body\n");
      exit(1);
    }
    got += n;
  }
  return len;
}

static int cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double quantile(const double *v, int n, double q) {
  double s[MAX_ROUNDS];
  memcpy(s, v, (size_t)n * sizeof *s);
  qsort(s, (size_t)n, sizeof *s, cmp);
  return s[(int)(q * (n - 1) + 0.5)];
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bulk_pair ROUNDS PATH NAME:PORT...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  const char *path = argv[2];
  int n = argc - 3;
  if (n > MAX_TARGETS || rounds < 1 || rounds > MAX_ROUNDS) return 2;
  int up = getenv("MODE") && strcmp(getenv("MODE"), "up") == 0;
  long long upBytes = getenv("UP_BYTES") ? atoll(getenv("UP_BYTES")) : 67108864LL;
  int fds[MAX_TARGETS];
  char *names[MAX_TARGETS];
  buf = malloc(cap + 1);
  char *src = calloc(1, 256 * 1024);
  for (int i = 0; i < n; i++) {
    names[i] = strdup(argv[3 + i]);
    char *colon = strchr(names[i], ':');
    if (!colon) return 2;
    *colon = 0;
    fds[i] = dial(atoi(colon + 1));
  }
  static double rate[MAX_ROUNDS][MAX_TARGETS];
  char req[512];
  // Round 0 warms every connection up and is not counted.
  for (int k = 0; k <= rounds; k++) {
    for (int j = 0; j < n; j++) {
      int i = (j + k) % n;
      double t0 = now();
      long long bytes;
      if (!up) {
        snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: bench\r\n\r\n", path);
        sendAll(fds[i], req, strlen(req));
        bytes = readAnswer(fds[i]);
      } else {
        snprintf(req, sizeof req,
                 "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Length: %lld\r\n\r\n",
                 upBytes);
        sendAll(fds[i], req, strlen(req));
        for (long long s = 0; s < upBytes;) {
          size_t m = upBytes - s < 262144 ? (size_t)(upBytes - s) : 262144;
          sendAll(fds[i], src, m);
          s += (long long)m;
        }
        readAnswer(fds[i]);
        bytes = upBytes;
      }
      if (k > 0) rate[k - 1][i] = (double)bytes / (now() - t0) / 1e6;
    }
  }
  double col[MAX_ROUNDS], ratio[MAX_ROUNDS];
  for (int i = 0; i < n; i++) {
    for (int k = 0; k < rounds; k++) {
      col[k] = rate[k][i];
      ratio[k] = rate[k][i] / rate[k][0];
    }
    printf("%-12s median %6.0f MB/s  q1 %6.0f  q3 %6.0f  median ratio to %s %.3f\n", names[i],
           quantile(col, rounds, 0.5), quantile(col, rounds, 0.25), quantile(col, rounds, 0.75),
           names[0], quantile(ratio, rounds, 0.5));
  }
  if (getenv("PAIRWISE")) {
    for (int i = 1; i < n; i++) {
      for (int j = i + 1; j < n; j++) {
        for (int k = 0; k < rounds; k++) ratio[k] = rate[k][j] / rate[k][i];
        printf("  %s / %s median ratio %.3f\n", names[j], names[i], quantile(ratio, rounds, 0.5));
      }
    }
  }
  return 0;
}
