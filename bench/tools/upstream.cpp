// Bench upstream: the one origin server that every benchmark target forwards to. An epoll
// HTTP/1.1 server with a few threads: /small (12 bytes), /big (64 MiB), /upload (a sink that checks
// the body), /ws (WebSocket echo), /events (a paced event stream) and /stats (accept counter).
//
// Usage: bench-upstream PORT [THREADS]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.hpp"

namespace {

// Both the size of a worker's receive buffer and the cap on one send of the /big body. send reads
// that many bytes straight from the pointer patternAt returns, so raising it needs an equally long
// contiguous stretch of pattern.
constexpr size_t kScratchSize = 256 * 1024;
constexpr size_t kMaxHead = 64 * 1024;
// Once 1 MiB of output is unsent, neither a new request head nor more WebSocket input is taken, so
// a client that sends but doesn't read can't grow the output without bound.
constexpr size_t kOutHighWater = 1 << 20;
constexpr uint64_t kBigSize = 64ull << 20;
constexpr std::string_view kSmallResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nHello world\n";

std::atomic<uint64_t> gAccepted{0};
std::atomic<uint64_t> gRequests{0};

// What the next unread input byte of a connection means. Chunked bodies cycle through kChunkSize,
// kChunkData and kChunkDataEnd until a zero size leads to kTrailer. After startRequest, kHead also
// tells process that the request has no body and can be answered at once.
enum class Mode {
  kHead,
  kBody,
  kChunkSize,
  kChunkData,
  kChunkDataEnd,
  kTrailer,
  kWebSocket,
  kEvents
};
enum class Route { kSmall, kBig, kUpload, kEvents, kStats };

// One client connection, used only by the worker that accepted it, so its fields need no lock. The
// parsing state lives here rather than on the stack because a head, body or frame may be split
// across any number of reads.
struct Conn {
  int fd = -1;
  bool dead = false;
  bool closeAfterFlush = false;
  // The event mask last registered with epoll, either EPOLLIN or EPOLLOUT and never both. It must
  // match the kernel's registration, since want skips the system call when they agree.
  uint32_t interest = 0;
  Mode mode = Mode::kHead;
  // Received bytes that process could not use yet. While this is not empty, new input must be
  // appended here, or bytes would be parsed out of order.
  std::string in;
  std::string out;
  // How much of out has already been sent. Advancing an offset avoids shifting the string after
  // each partial send; both are reset once they meet.
  size_t outOff = 0;
  // Body bytes of /big still to send. They are never copied into out, so a 64 MiB response costs
  // no buffer memory per connection.
  uint64_t bigLeft = 0;
  uint64_t bigSent = 0;

  // The request being read.
  Route route = Route::kSmall;
  bool keepAlive = true;
  uint64_t bodyLeft = 0;
  uint64_t bodySeen = 0;
  bool bodyIntact = true;
  int eventCount = 0;
  int eventIntervalUs = 1000;

  // WebSocket frame being echoed.
  uint64_t wsPayloadLeft = 0;
  uint8_t wsMask[4] = {0, 0, 0, 0};
  bool wsMaskZero = true;
  size_t wsMaskPhase = 0;

  // Event stream in progress.
  int timerFd = -1;
  int eventsLeft = 0;
};

struct Worker {
  int epollFd = -1;
  int listenFd = -1;
  // Connections closed during the current batch, deleted by runWorker when the batch is done.
  std::vector<Conn*> graveyard;
  std::vector<char> scratch = std::vector<char>(kScratchSize);
};

constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kTimerTag = 1;

// Packs a Conn pointer and one flag into epoll's 64-bit user data. Conn's alignment leaves the
// lowest bit of its address zero, so that bit can mark the timer, and a live Conn is never at
// address 0, which stands for the listener.
uint64_t tagOf(Conn* c, bool timer) {
  return reinterpret_cast<uint64_t>(c) | (timer ? kTimerTag : 0);
}

void want(Worker& w, Conn& c, uint32_t events) {
  if (c.dead || c.interest == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tagOf(&c, false);
  epoll_ctl(w.epollFd, EPOLL_CTL_MOD, c.fd, &ev);
  c.interest = events;
}

void closeConn(Worker& w, Conn& c) {
  if (c.dead) return;
  // Set before anything else so that a second call returns early: the connection then enters the
  // graveyard once and is deleted once.
  c.dead = true;
  if (c.timerFd >= 0) close(c.timerFd);
  close(c.fd);
  // Freed after the current batch of epoll events, which may still name this connection.
  w.graveyard.push_back(&c);
}

bool pendingOutput(const Conn& c) {
  return c.outOff < c.out.size() || c.bigLeft > 0;
}

// Writes what is queued; true when everything went out, false on EAGAIN or a dead connection.
bool flush(Conn& c) {
  for (;;) {
    // out goes before the /big body because it holds that response's head. For the same reason
    // nothing may be added to out while bigLeft is above zero, or it would land in the middle of
    // the body.
    if (c.outOff < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) c.dead = true;
        return false;
      }
      c.outOff += static_cast<size_t>(n);
      if (c.outOff == c.out.size()) {
        c.out.clear();
        c.outOff = 0;
      }
      continue;
    }
    if (c.bigLeft > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(c.bigLeft, kScratchSize));
      ssize_t n = send(c.fd, bench::patternAt(c.bigSent), chunk, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) c.dead = true;
        return false;
      }
      c.bigLeft -= static_cast<uint64_t>(n);
      c.bigSent += static_cast<uint64_t>(n);
      continue;
    }
    return true;
  }
}

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void startEvents(Worker& w, Conn& c) {
  c.out.append(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  c.mode = Mode::kEvents;
  c.eventsLeft = c.eventCount;
  c.timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec period{};
  // tv_nsec must stay below one second, so the interval is split: 1500000 us becomes 1 s and
  // 500000000 ns.
  period.it_interval.tv_sec = c.eventIntervalUs / 1000000;
  period.it_interval.tv_nsec = (c.eventIntervalUs % 1000000) * 1000L;
  // The first event comes one full interval after the head. A zero it_value would leave the timer
  // disarmed, which is why startRequest raises the interval to at least 1 us.
  period.it_value = period.it_interval;
  timerfd_settime(c.timerFd, 0, &period, nullptr);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tagOf(&c, true);
  epoll_ctl(w.epollFd, EPOLL_CTL_ADD, c.timerFd, &ev);
}

// Queues the response once the whole request, body included, has been consumed; sending is left to
// advance. The request is counted first, so /stats includes itself in its number.
void respond(Worker& w, Conn& c) {
  gRequests.fetch_add(1, std::memory_order_relaxed);
  switch (c.route) {
    case Route::kSmall:
      c.out.append(kSmallResponse);
      break;
    case Route::kBig:
      c.out.append("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: ");
      appendNumber(c.out, kBigSize);
      c.out.append("\r\n\r\n");
      c.bigLeft = kBigSize;
      c.bigSent = 0;
      break;
    case Route::kUpload:
    case Route::kStats: {
      std::string body;
      if (c.route == Route::kUpload) {
        appendNumber(body, c.bodySeen);
        body.append(c.bodyIntact ? " ok\n" : " corrupt\n");
      } else {
        body.append("accepted ");
        appendNumber(body, gAccepted.load());
        body.append("\nrequests ");
        appendNumber(body, gRequests.load());
        body.append("\n");
      }
      c.out.append("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ");
      appendNumber(c.out, body.size());
      c.out.append("\r\n\r\n");
      c.out.append(body);
      break;
    }
    case Route::kEvents:
      startEvents(w, c);
      // Returns early because the stream is still running: the mode must stay kEvents, and onTimer
      // applies keepAlive after the last event.
      return;
  }
  if (!c.keepAlive) c.closeAfterFlush = true;
  c.mode = Mode::kHead;
}

// Finds key=value in the query of a target. For "/events?n=5&us=200" and key "us", the pair "n=5"
// is passed over and "us=200" gives 200. The '=' must follow the key directly, so "n" doesn't
// match "num=3". A missing key or a value without a leading number gives the fallback.
int queryInt(std::string_view target, std::string_view key, int fallback) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return fallback;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
      int v = fallback;
      std::string_view num = pair.substr(key.size() + 1);
      std::from_chars(num.data(), num.data() + num.size(), v);
      return v;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return fallback;
}

// Parses one request head; false when it is unusable and the connection should close.
bool startRequest(Conn& c, std::string_view head) {
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  size_t eol = head.find("\r\n");
  // For "GET /big?x=1 HTTP/1.1", sp1 is 3 and sp2 is 12, which gives the target "/big?x=1" and the
  // path "/big". Both spaces must lie in the first line, else a space in a later field would be
  // taken for the second one.
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp2 > eol) return false;
  std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = head.substr(sp2 + 1, eol - sp2 - 1);
  std::string_view path = target.substr(0, target.find('?'));
  bench::Fields fields = bench::Fields::parse(head);

  std::string_view connection = fields.get("connection");
  // HTTP/1.0 closes unless the client asks for keep-alive; later versions stay open unless it asks
  // for close.
  if (version == "HTTP/1.0") {
    c.keepAlive = bench::containsTokenIgnoreCase(connection, "keep-alive");
  } else {
    c.keepAlive = !bench::containsTokenIgnoreCase(connection, "close");
  }

  if (path == "/ws" && bench::equalsIgnoreCase(fields.get("upgrade"), "websocket")) {
    c.out.append(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ");
    c.out.append(bench::webSocketAccept(fields.get("sec-websocket-key")));
    c.out.append("\r\n\r\n");
    // Counted here because the mode is no longer kHead on return, so process never calls respond
    // for an upgrade.
    gRequests.fetch_add(1, std::memory_order_relaxed);
    c.mode = Mode::kWebSocket;
    c.wsPayloadLeft = 0;
    return true;
  }

  // Unknown paths get the small response, and so does /ws without an upgrade field.
  c.route = path == "/big"      ? Route::kBig
            : path == "/upload" ? Route::kUpload
            : path == "/events" ? Route::kEvents
            : path == "/stats"  ? Route::kStats
                                : Route::kSmall;
  if (c.route == Route::kEvents) {
    c.eventCount = queryInt(target, "n", 100);
    c.eventIntervalUs = queryInt(target, "us", 1000);
    if (c.eventIntervalUs < 1) c.eventIntervalUs = 1;
  }
  c.bodySeen = 0;
  c.bodyIntact = true;
  // Chunked framing wins over Content-Length, which is then not even parsed.
  if (bench::containsTokenIgnoreCase(fields.get("transfer-encoding"), "chunked")) {
    c.mode = Mode::kChunkSize;
    return true;
  }
  std::string_view length = fields.get("content-length");
  c.bodyLeft = 0;
  if (!length.empty()) {
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), c.bodyLeft);
    // The number must fill the whole field: "12abc" stops at the 'a' and the request is refused.
    if (ec != std::errc() || p != length.data() + length.size()) return false;
  }
  c.mode = c.bodyLeft > 0 ? Mode::kBody : Mode::kHead;
  return true;
}

void takeBody(Conn& c, const char* p, size_t n) {
  if (c.route == Route::kUpload && c.bodyIntact) {
    // bodySeen is the offset of this piece in the whole body, so it must be advanced only after
    // the comparison. One mismatch settles the verdict, and later pieces are counted without being
    // compared.
    c.bodyIntact = bench::matchesPattern(p, n, c.bodySeen);
  }
  c.bodySeen += n;
}

// Echoes WebSocket frames from p[0, n) into the output; returns the bytes consumed.
size_t echoFrames(Conn& c, const char* p, size_t n) {
  size_t used = 0;
  while (used < n && c.out.size() - c.outOff < kOutHighWater) {
    if (c.wsPayloadLeft == 0) {
      const auto* b = reinterpret_cast<const uint8_t*>(p + used);
      size_t avail = n - used;
      if (avail < 2) break;
      // Lengths up to 125 sit in the second byte; 126 and 127 announce 2 or 8 more bytes in
      // big-endian order. A masked frame of 256 bytes has 126 there, then 0x01 0x00, then 4 mask
      // bytes: headLen is 2 + 2 + 4 = 8.
      size_t lenBytes = (b[1] & 0x7f) == 126 ? 2 : (b[1] & 0x7f) == 127 ? 8 : 0;
      bool masked = (b[1] & 0x80) != 0;
      size_t headLen = 2 + lenBytes + (masked ? 4 : 0);
      if (avail < headLen) break;
      uint64_t len = b[1] & 0x7f;
      if (lenBytes > 0) {
        len = 0;
        for (size_t i = 0; i < lenBytes; ++i) len = (len << 8) | b[2 + i];
      }
      c.wsMaskZero = true;
      if (masked) {
        std::memcpy(c.wsMask, b + 2 + lenBytes, 4);
        c.wsMaskZero = (c.wsMask[0] | c.wsMask[1] | c.wsMask[2] | c.wsMask[3]) == 0;
      }
      c.wsMaskPhase = 0;
      // The echo is a server frame: same opcode and length, never masked.
      c.out.push_back(static_cast<char>(b[0]));
      c.out.push_back(static_cast<char>(b[1] & 0x7f));
      c.out.append(p + used + 2, lenBytes);
      // Opcode 8 is a close frame: the connection ends once the queued output is sent.
      if ((b[0] & 0x0f) == 0x8) c.closeAfterFlush = true;
      c.wsPayloadLeft = len;
      used += headLen;
      continue;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(c.wsPayloadLeft, n - used));
    size_t at = c.out.size();
    c.out.append(p + used, take);
    // An all-zero mask changes nothing, so the XOR loop is skipped. Otherwise the phase carries
    // over between pieces: after a first piece of 5 bytes it is 1, and the next piece starts with
    // wsMask[1].
    if (!c.wsMaskZero) {
      for (size_t i = 0; i < take; ++i)
        c.out[at + i] ^= static_cast<char>(c.wsMask[(c.wsMaskPhase + i) & 3]);
      c.wsMaskPhase = (c.wsMaskPhase + take) & 3;
    }
    c.wsPayloadLeft -= take;
    used += take;
  }
  return used;
}

// Consumes input from p[0, n) as far as the connection's state allows; returns the bytes used.
size_t process(Worker& w, Conn& c, const char* p, size_t n) {
  size_t used = 0;
  while (used < n && !c.dead && !c.closeAfterFlush) {
    const char* at = p + used;
    size_t avail = n - used;
    switch (c.mode) {
      case Mode::kWebSocket: {
        size_t k = echoFrames(c, at, avail);
        used += k;
        // No progress means a partial header or a full output buffer; looping again would spin.
        if (k == 0) return used;
        break;
      }
      case Mode::kEvents:
        // The client has nothing to say on an event stream; what it sends anyway is dropped.
        return n;
      case Mode::kHead: {
        // A response still being written holds back the next pipelined request.
        if (c.bigLeft > 0 || c.out.size() - c.outOff >= kOutHighWater) return used;
        std::string_view view(at, avail);
        size_t end = view.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (avail > kMaxHead) c.dead = true;
          return used;
        }
        // The slice keeps the last field's line end but not the blank line, so startRequest finds
        // a "\r\n" even in a head without fields.
        if (!startRequest(c, view.substr(0, end + 2))) {
          c.dead = true;
          return used;
        }
        used += end + 4;
        if (c.mode == Mode::kHead) respond(w, c);
        break;
      }
      case Mode::kBody: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(c.bodyLeft, avail));
        takeBody(c, at, take);
        c.bodyLeft -= take;
        used += take;
        if (c.bodyLeft == 0) respond(w, c);
        break;
      }
      case Mode::kChunkSize:
      case Mode::kTrailer: {
        std::string_view view(at, avail);
        size_t eol = view.find("\r\n");
        if (eol == std::string_view::npos) return used;
        std::string_view line = view.substr(0, eol);
        used += eol + 2;
        if (c.mode == Mode::kTrailer) {
          // Trailer fields are dropped; the empty line ends the request.
          if (line.empty()) respond(w, c);
          break;
        }
        uint64_t size = 0;
        // The size is hexadecimal, so "1000" means 4096 bytes. Parsing stops at the first other
        // character, which lets a chunk extension such as "1a;x=1" pass as 26.
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (ec != std::errc() || ptr == line.data()) {
          c.dead = true;
          return used;
        }
        c.bodyLeft = size;
        c.mode = size == 0 ? Mode::kTrailer : Mode::kChunkData;
        break;
      }
      case Mode::kChunkData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(c.bodyLeft, avail));
        takeBody(c, at, take);
        c.bodyLeft -= take;
        used += take;
        if (c.bodyLeft == 0) c.mode = Mode::kChunkDataEnd;
        break;
      }
      case Mode::kChunkDataEnd:
        // Waits for both bytes of the line end, which may be split between two reads.
        if (avail < 2) return used;
        used += 2;
        c.mode = Mode::kChunkSize;
        break;
    }
  }
  return used;
}

// After input was taken or the socket became writable: write, then serve what is still buffered.
void advance(Worker& w, Conn& c) {
  for (;;) {
    if (c.dead) return closeConn(w, c);
    bool drained = flush(c);
    if (c.dead) return closeConn(w, c);
    // With output stuck, only writability is watched, so no more input is read and TCP flow
    // control slows the client. Input already buffered waits in c.in until the next call.
    if (!drained) return want(w, c, EPOLLOUT);
    // Tested only after a full flush, so the last response, including a /big body, goes out before
    // the close.
    if (c.closeAfterFlush) return closeConn(w, c);
    if (c.in.empty()) return want(w, c, EPOLLIN);
    size_t used = process(w, c, c.in.data(), c.in.size());
    c.in.erase(0, used);
    // If process queued output, the loop goes round to send it, and that may release a pipelined
    // request held back in c.in. With nothing queued, only new input can help.
    if (!pendingOutput(c) && !c.dead && !c.closeAfterFlush) return want(w, c, EPOLLIN);
  }
}

void onReadable(Worker& w, Conn& c) {
  // One read per event is enough, because epoll is level-triggered here and reports the socket
  // again while data remains.
  ssize_t n = recv(c.fd, w.scratch.data(), w.scratch.size(), 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return closeConn(w, c);
  if (n < 0) return;
  size_t got = static_cast<size_t>(n);
  if (c.in.empty()) {
    // The usual case parses straight from scratch without a copy. Leftovers must be saved before
    // returning, since the worker's other connections reuse the same buffer.
    size_t used = process(w, c, w.scratch.data(), got);
    if (used < got) c.in.assign(w.scratch.data() + used, got - used);
  } else {
    c.in.append(w.scratch.data(), got);
    size_t used = process(w, c, c.in.data(), c.in.size());
    c.in.erase(0, used);
  }
  advance(w, c);
}

void onTimer(Worker& w, Conn& c) {
  uint64_t expirations = 0;
  // The read clears the timer's readiness. The expiration count is not used, so ticks missed by a
  // late worker yield one event: the stream still has its full number of events but lasts longer.
  if (read(c.timerFd, &expirations, sizeof expirations) != sizeof expirations) return;
  if (c.eventsLeft > 0) {
    char event[64];
    int len = std::snprintf(event + 8, sizeof event - 8, "data: %llu\n\n",
                            static_cast<unsigned long long>(bench::nowNs()));
    char size[8];
    int sizeLen = std::snprintf(size, sizeof size, "%x\r\n", len);
    // The chunk size depends on the text's length, so the text is written at offset 8 and the size
    // line placed right before it. A 19-digit time makes 6 + 19 + 2 = 27 bytes, so "1b\r\n" goes
    // to offset 4 and both leave in one append.
    std::memcpy(event + 8 - sizeLen, size, static_cast<size_t>(sizeLen));
    c.out.append(event + 8 - sizeLen, static_cast<size_t>(sizeLen + len));
    c.out.append("\r\n");
    --c.eventsLeft;
  }
  if (c.eventsLeft == 0) {
    // The zero chunk ends the response in the same pass as the last event. The connection then
    // returns to kHead and can take another request.
    c.out.append("0\r\n\r\n");
    close(c.timerFd);
    c.timerFd = -1;
    c.mode = Mode::kHead;
    if (!c.keepAlive) c.closeAfterFlush = true;
  }
  advance(w, c);
}

void onAccept(Worker& w) {
  // The cap lets connections already open have their turn during a burst; the level-triggered
  // listener reports whatever is still waiting.
  for (int i = 0; i < 64; ++i) {
    int fd = accept4(w.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    gAccepted.fetch_add(1, std::memory_order_relaxed);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Conn;
    c->fd = fd;
    // Mirrors the registration below, so that want's first comparison is right.
    c->interest = EPOLLIN;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tagOf(c, false);
    epoll_ctl(w.epollFd, EPOLL_CTL_ADD, fd, &ev);
  }
}

// One event loop per thread. The workers share the listening socket but have their own epoll
// instance, and a connection stays with the worker that accepted it.
void runWorker(int listenFd) {
  Worker w;
  w.listenFd = listenFd;
  w.epollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  // EPOLLEXCLUSIVE keeps one new connection from waking every worker.
  lev.events = EPOLLIN | EPOLLEXCLUSIVE;
  lev.data.u64 = kListenerTag;
  epoll_ctl(w.epollFd, EPOLL_CTL_ADD, listenFd, &lev);
  std::vector<epoll_event> events(256);
  for (;;) {
    int n = epoll_wait(w.epollFd, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kListenerTag) {
        onAccept(w);
        continue;
      }
      auto* c = reinterpret_cast<Conn*>(tag & ~kTimerTag);
      // A socket and its timer can both be in one batch, and handling the first may have closed
      // the connection.
      if (c->dead) continue;
      if (tag & kTimerTag) {
        onTimer(w, *c);
      } else if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        closeConn(w, *c);
      } else if (events[i].events & EPOLLOUT) {
        advance(w, *c);
      } else {
        onReadable(w, *c);
      }
    }
    // Only now can no event of this batch still point to these connections.
    for (Conn* c : w.graveyard) delete c;
    w.graveyard.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* portText = argc > 1 ? argv[1] : std::getenv("PORT");
  if (portText == nullptr) {
    std::fprintf(stderr, "usage: bench-upstream PORT [THREADS]\n");
    return 2;
  }
  int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  if (threads < 1) threads = 1;
  signal(SIGPIPE, SIG_IGN);
  bench::pattern();

  // The listener must not block: onAccept calls accept until it fails, and another worker may have
  // taken the connection it was woken for.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(portText)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 65535) != 0) {
    std::fprintf(stderr, "bench-upstream: cannot listen on 127.0.0.1:%s: %s\n", portText,
                 std::strerror(errno));
    return 1;
  }
  std::vector<std::thread> pool;
  // The main thread is the last worker, so the pool holds one thread fewer than asked for.
  for (int i = 1; i < threads; ++i) pool.emplace_back(runWorker, fd);
  runWorker(fd);
}
