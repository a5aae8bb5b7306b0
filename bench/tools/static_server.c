/* Cold-start floor: a statically linked server that listens on 127.0.0.1:$PORT at once and answers
 * every request with 12 bytes. It dies with its parent, so a killed launcher leaves nothing behind.
 * With BENCH_STAMPS set to a file name, it writes there its own start, the moment it listens and
 * its first accept (the readiness probe of whoever started it), on the monotonic clock, in ns.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_CONNS 64

static const char kResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nHello world\n";

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static const char* g_stamps_path;
static uint64_t g_stamps[3]; /* start, listening, first accept */

/* Written once, after the first connection has had its answer or has ended: off the path that
 * any cold start measures. */
static void write_stamps(void) {
  if (g_stamps_path == NULL) return;
  char line[96];
  int len = snprintf(line, sizeof line, "%llu %llu %llu\n", (unsigned long long)g_stamps[0],
                     (unsigned long long)g_stamps[1], (unsigned long long)g_stamps[2]);
  /* Renamed into place whole, so that a reader never sees part of the line. */
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", g_stamps_path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    int ok = write(fd, line, (size_t)len) == len;
    close(fd);
    if (ok) rename(tmp, g_stamps_path);
  }
  g_stamps_path = NULL;
}

int main(void) {
  g_stamps_path = getenv("BENCH_STAMPS");
  if (g_stamps_path != NULL) g_stamps[0] = now_ns();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGPIPE, SIG_IGN);
  const char* port = getenv("PORT");
  if (port == NULL) return 2;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 128) != 0) return 1;
  if (g_stamps_path != NULL) g_stamps[1] = now_ns();

  struct pollfd fds[MAX_CONNS + 1];
  char heads[MAX_CONNS][4096];
  size_t lens[MAX_CONNS];
  int n = 0;
  fds[0].fd = lfd;
  fds[0].events = POLLIN;
  for (;;) {
    if (poll(fds, (nfds_t)(n + 1), -1) < 0) continue;
    for (int i = n; i >= 1; --i) {
      if (!fds[i].revents) continue;
      int slot = i - 1;
      ssize_t got =
          recv(fds[i].fd, heads[slot] + lens[slot], sizeof heads[slot] - lens[slot] - 1, 0);
      if (got > 0) {
        lens[slot] += (size_t)got;
        heads[slot][lens[slot]] = '\0';
        /* Requests carry no body here; each complete head gets one answer. */
        char* end;
        while ((end = strstr(heads[slot], "\r\n\r\n")) != NULL) {
          send(fds[i].fd, kResponse, sizeof kResponse - 1, MSG_NOSIGNAL);
          write_stamps();
          size_t used = (size_t)(end + 4 - heads[slot]);
          memmove(heads[slot], heads[slot] + used, lens[slot] - used + 1);
          lens[slot] -= used;
        }
        if (lens[slot] < sizeof heads[slot] - 1) continue;
      }
      close(fds[i].fd);
      write_stamps();
      fds[i] = fds[n];
      memcpy(heads[slot], heads[n - 1], sizeof heads[slot]);
      lens[slot] = lens[n - 1];
      --n;
    }
    if ((fds[0].revents & POLLIN) && n < MAX_CONNS) {
      int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (g_stamps_path != NULL && g_stamps[2] == 0) g_stamps[2] = now_ns();
        ++n;
        fds[n].fd = fd;
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        lens[n - 1] = 0;
        heads[n - 1][0] = '\0';
      }
    }
  }
}
