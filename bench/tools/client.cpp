// Bench client: the measurements that wrk does not make. Each mode prints one JSON object.
//   down PORT PATH COUNT [verify]        GET a large body COUNT times on one connection
//   up PORT SIZE COUNT                   POST SIZE pattern bytes to /upload COUNT times
//   ws-rtt PORT CONNS SECONDS MSG THREADS  WebSocket echo round trips, one message in flight each
//   ws-bulk PORT SIZE FRAME COUNT        SIZE bytes echoed through one WebSocket, both ways at once
//   down-pair PORT DIRECT PATH COUNT     as down, up and ws-bulk, each transfer through PORT taken
//   up-pair PORT DIRECT SIZE COUNT       next to one straight to the upstream on port DIRECT
//   ws-bulk-pair PORT DIRECT SIZE FRAME COUNT   (see runPairs)
//   sse PORT EVENTS INTERVAL_US          per-event delay from the upstream's clock to ours
//   hold PORT N                          N keep-alive connections, one request each, held until
//                                        standard input closes
//   coldstart PORT COUNT DIR CMD...      spawn CMD in DIR, time until it answers 200, kill it
//   coldstart-host PORT COUNT DIR CMD... the same with a host socket in KODARU_IPC_PATH, on
//                                        which the arrival of "server-started" is timed
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.hpp"

extern char** environ;

namespace {

constexpr size_t kReadBuffer = 1 << 20;
constexpr int kIoTimeoutSeconds = 30;
constexpr std::string_view kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";

[[noreturn]] void die(const std::string& what) {
  std::printf("{\"error\": \"%s\"}\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

std::string jsonList(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.3f", i ? ", " : "", values[i]);
    out += buf;
  }
  return out + "]";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

int connectTo(int port, bool blocking) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounded blocking I/O: a target that stops answering fails the run instead of hanging it.
  timeval tv{kIoTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

int mustConnect(int port) {
  int fd = connectTo(port, true);
  if (fd < 0) die(std::string("connect: ") + std::strerror(errno));
  return fd;
}

void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      die(std::string("send: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void sendAll(int fd, std::string_view s) {
  sendAll(fd, s.data(), s.size());
}

struct Head {
  int status = 0;
  std::string text;
  bench::Fields fields;
};

// A blocking reader over one connection that keeps bytes read past a head or a body.
class Reader {
 public:
  explicit Reader(int fd, size_t size = kReadBuffer) : fd_(fd), buf_(size) {}

  // Reads more bytes; false at end of stream.
  bool fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      ssize_t n = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die(std::string("recv: ") + std::strerror(errno));
      end_ += static_cast<size_t>(n);
      return n > 0;
    }
  }

  Head readHead() {
    for (;;) {
      std::string_view view(buf_.data() + begin_, end_ - begin_);
      size_t end = view.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        Head h;
        h.text.assign(view.substr(0, end + 2));
        begin_ += end + 4;
        if (h.text.size() > 12) std::from_chars(h.text.data() + 9, h.text.data() + 12, h.status);
        h.fields = bench::Fields::parse(h.text);
        return h;
      }
      if (!fill()) die("connection closed before a response head");
    }
  }

  // Interim responses (1xx other than 101) are skipped.
  Head readFinalHead() {
    for (;;) {
      Head h = readHead();
      if (h.status >= 200 || h.status == 101) return h;
    }
  }

  // Streams the body that `h` announces to onData; returns its length.
  uint64_t readBody(const Head& h, const std::function<void(const char*, size_t)>& onData) {
    uint64_t total = 0;
    auto take = [&](size_t n) {
      onData(buf_.data() + begin_, n);
      begin_ += n;
      total += n;
    };
    if (bench::containsTokenIgnoreCase(h.fields.get("transfer-encoding"), "chunked")) {
      for (;;) {
        std::string line = readLine();
        uint64_t size = 0;
        std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (size == 0) {
          while (!readLine().empty()) {
          }
          return total;
        }
        while (size > 0) {
          if (begin_ == end_ && !fill()) die("connection closed inside a chunk");
          size_t n = static_cast<size_t>(std::min<uint64_t>(size, end_ - begin_));
          take(n);
          size -= n;
        }
        readLine();
      }
    }
    std::string_view length = h.fields.get("content-length");
    if (length.empty()) {
      for (;;) {
        if (begin_ < end_) take(end_ - begin_);
        if (!fill()) return total;
      }
    }
    uint64_t left = 0;
    std::from_chars(length.data(), length.data() + length.size(), left);
    while (left > 0) {
      if (begin_ == end_ && !fill()) die("connection closed inside a body");
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, end_ - begin_));
      take(n);
      left -= n;
    }
    return total;
  }

  // Bytes read past the last head or body, handed over to code that reads the socket itself.
  std::string_view leftover() const { return {buf_.data() + begin_, end_ - begin_}; }

 private:
  std::string readLine() {
    for (;;) {
      std::string_view view(buf_.data() + begin_, end_ - begin_);
      size_t eol = view.find("\r\n");
      if (eol != std::string_view::npos) {
        std::string line(view.substr(0, eol));
        begin_ += eol + 2;
        return line;
      }
      if (!fill()) die("connection closed inside a chunk header");
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

int argInt(int argc, char** argv, int i) {
  if (i >= argc) die("missing argument");
  return std::atoi(argv[i]);
}

// One GET of a large body on a kept-alive connection; MB/s (10^6 bytes), head to last byte.
double downOnce(int fd, Reader& reader, const std::string& request, bool verify, bool& intact,
                uint64_t& bytes) {
  uint64_t t0 = bench::nowNs();
  sendAll(fd, request);
  Head h = reader.readFinalHead();
  if (h.status != 200) die("status " + std::to_string(h.status));
  uint64_t offset = 0;
  bytes = reader.readBody(h, [&](const char* p, size_t n) {
    if (verify && intact) intact = bench::matchesPattern(p, n, offset);
    offset += n;
  });
  uint64_t t1 = bench::nowNs();
  return static_cast<double>(bytes) * 1e3 / static_cast<double>(t1 - t0);
}

std::string getRequest(const char* path) {
  return std::string("GET ") + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
}

// GET a large body COUNT times; MB/s per transfer.
int modeDown(int port, const char* path, int count, bool verify) {
  int fd = mustConnect(port);
  Reader reader(fd);
  std::vector<double> rates;
  uint64_t bytes = 0;
  bool intact = true;
  std::string request = getRequest(path);
  for (int i = 0; i < count; ++i)
    rates.push_back(downOnce(fd, reader, request, verify, intact, bytes));
  close(fd);
  std::printf("{\"mbps\": %s, \"bytes\": %llu, \"verified\": %s}\n", jsonList(rates).c_str(),
              static_cast<unsigned long long>(bytes),
              verify ? (intact ? "true" : "false") : "null");
  return verify && !intact ? 1 : 0;
}

// One POST of SIZE pattern bytes on a kept-alive connection; MB/s from the first byte sent to the
// end of the answer, which must say that the upstream saw exactly these bytes.
double upOnce(int fd, Reader& reader, uint64_t size) {
  std::string head =
      "POST /upload HTTP/1.1\r\nHost: bench\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(size) + "\r\n\r\n";
  uint64_t t0 = bench::nowNs();
  sendAll(fd, head);
  for (uint64_t sent = 0; sent < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - sent, 256 * 1024));
    sendAll(fd, bench::patternAt(sent), n);
    sent += n;
  }
  Head h = reader.readFinalHead();
  std::string answer;
  reader.readBody(h, [&](const char* p, size_t n) { answer.append(p, n); });
  uint64_t t1 = bench::nowNs();
  if (h.status != 200) die("status " + std::to_string(h.status));
  if (answer != std::to_string(size) + " ok\n") die("upstream saw a different body");
  return static_cast<double>(size) * 1e3 / static_cast<double>(t1 - t0);
}

// POST SIZE bytes COUNT times; MB/s per transfer.
int modeUp(int port, uint64_t size, int count) {
  int fd = mustConnect(port);
  Reader reader(fd);
  std::vector<double> rates;
  for (int i = 0; i < count; ++i) rates.push_back(upOnce(fd, reader, size));
  close(fd);
  std::printf("{\"mbps\": %s, \"bytes\": %llu, \"verified\": true}\n", jsonList(rates).c_str(),
              static_cast<unsigned long long>(size));
  return 0;
}

// Opens a WebSocket to /ws; returns the descriptor, and any bytes read past the 101 in `extra`.
int openWebSocket(int port, std::string& extra) {
  int fd = mustConnect(port);
  sendAll(fd,
          std::string("GET /ws HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ") +
              std::string(kWsKey) + "\r\n\r\n");
  Reader reader(fd);
  Head h = reader.readFinalHead();
  if (h.status != 101) die("websocket handshake status " + std::to_string(h.status));
  if (h.fields.get("sec-websocket-accept") != bench::webSocketAccept(kWsKey)) {
    die("wrong Sec-WebSocket-Accept");
  }
  extra.assign(reader.leftover());
  return fd;
}

// A client frame header with a zero masking key, so the payload goes on the wire unchanged.
std::string clientFrameHeader(uint8_t opcode, uint64_t len) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  if (len < 126) {
    h.push_back(static_cast<char>(0x80 | len));
  } else if (len < 65536) {
    h.push_back(static_cast<char>(0x80 | 126));
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len & 0xff));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((len >> (i * 8)) & 0xff));
  }
  h.append(4, '\0');
  return h;
}

size_t serverHeaderSize(uint64_t len) {
  return len < 126 ? 2 : len < 65536 ? 4 : 10;
}

struct RttConn {
  int fd = -1;
  size_t received = 0;
  uint64_t sentAt = 0;
};

struct RttResult {
  uint64_t roundTrips = 0;
  std::vector<double> latenciesUs;
};

// One thread's share of ws-rtt: each connection keeps one message in flight until the deadline.
void rttThread(std::vector<int> fds, std::string frame, size_t echoSize,
               std::atomic<uint64_t>* startAt, uint64_t durationNs, RttResult* result) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<RttConn> conns(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    conns[i].fd = fds[i];
    fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  while (startAt->load() == 0) std::this_thread::yield();
  uint64_t deadline = startAt->load() + durationNs;
  for (auto& c : conns) {
    c.sentAt = bench::nowNs();
    sendAll(c.fd, frame);
  }
  std::vector<char> buf(64 * 1024);
  std::vector<epoll_event> events(256);
  size_t active = conns.size();
  while (active > 0) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    if (n == 0) die("ws-rtt: no echo within a second");
    for (int i = 0; i < n; ++i) {
      RttConn& c = conns[events[i].data.u64];
      ssize_t got = recv(c.fd, buf.data(), buf.size(), 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) die("ws-rtt: connection closed");
      c.received += static_cast<size_t>(got);
      if (c.received < echoSize) continue;
      if (c.received > echoSize) die("ws-rtt: more bytes than one echo");
      uint64_t now = bench::nowNs();
      ++result->roundTrips;
      result->latenciesUs.push_back(static_cast<double>(now - c.sentAt) / 1e3);
      c.received = 0;
      if (now >= deadline) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        --active;
        continue;
      }
      c.sentAt = now;
      sendAll(c.fd, frame);
    }
  }
  close(ep);
}

int modeWsRtt(int port, int connCount, double seconds, size_t msgSize, int threads) {
  std::string frame = clientFrameHeader(0x2, msgSize);
  frame.append(bench::patternAt(0), msgSize);
  size_t echoSize = serverHeaderSize(msgSize) + msgSize;
  threads = std::max(1, std::min(threads, connCount));
  std::vector<std::vector<int>> shares(static_cast<size_t>(threads));
  std::vector<int> all;
  for (int i = 0; i < connCount; ++i) {
    std::string extra;
    int fd = openWebSocket(port, extra);
    if (!extra.empty()) die("bytes after the 101");
    shares[static_cast<size_t>(i % threads)].push_back(fd);
    all.push_back(fd);
  }
  std::atomic<uint64_t> startAt{0};
  std::vector<RttResult> results(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  auto durationNs = static_cast<uint64_t>(seconds * 1e9);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(rttThread, shares[static_cast<size_t>(t)], frame, echoSize, &startAt,
                      durationNs, &results[static_cast<size_t>(t)]);
  }
  uint64_t t0 = bench::nowNs();
  startAt.store(t0);
  for (auto& th : pool) th.join();
  uint64_t t1 = bench::nowNs();
  uint64_t total = 0;
  std::vector<double> lat;
  for (auto& r : results) {
    total += r.roundTrips;
    lat.insert(lat.end(), r.latenciesUs.begin(), r.latenciesUs.end());
  }
  for (int fd : all) close(fd);
  std::printf("{\"rtt_per_s\": %.1f, \"round_trips\": %llu, \"p50_us\": %.2f, \"p99_us\": %.2f}\n",
              static_cast<double>(total) * 1e9 / static_cast<double>(t1 - t0),
              static_cast<unsigned long long>(total), percentile(lat, 50), percentile(lat, 99));
  return 0;
}

// Opens a WebSocket and sends SIZE bytes in FRAME-sized frames while reading the echo; MB/s of
// SIZE over the whole time, the handshake left out.
double wsBulkOnce(int port, uint64_t size, uint64_t frameSize, bool verify, bool& intact) {
  std::string extra;
  int fd = openWebSocket(port, extra);
  if (!extra.empty()) die("bytes after the 101");
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(kReadBuffer);
  uint64_t sentPayload = 0;
  std::string pendingHead;
  size_t headOff = 0;
  uint64_t frameLeft = 0;
  // Reading side: server frame headers are skipped, payload bytes counted (and compared).
  uint64_t gotPayload = 0;
  uint64_t inFrameLeft = 0;
  std::string headBytes;
  uint64_t t0 = bench::nowNs();
  while (gotPayload < size) {
    pollfd p{fd, POLLIN, 0};
    if (sentPayload < size || headOff < pendingHead.size()) p.events |= POLLOUT;
    if (poll(&p, 1, kIoTimeoutSeconds * 1000) <= 0) die("ws-bulk: stalled");
    if (p.revents & POLLOUT) {
      for (;;) {
        ssize_t w = 0;
        if (headOff < pendingHead.size()) {
          w = send(fd, pendingHead.data() + headOff, pendingHead.size() - headOff, MSG_NOSIGNAL);
          if (w > 0) headOff += static_cast<size_t>(w);
        } else if (frameLeft == 0) {
          if (sentPayload >= size) break;
          frameLeft = std::min(frameSize, size - sentPayload);
          pendingHead = clientFrameHeader(0x2, frameLeft);
          headOff = 0;
          continue;
        } else {
          size_t n = static_cast<size_t>(std::min<uint64_t>(frameLeft, 256 * 1024));
          w = send(fd, bench::patternAt(sentPayload), n, MSG_NOSIGNAL);
          if (w > 0) {
            sentPayload += static_cast<uint64_t>(w);
            frameLeft -= static_cast<uint64_t>(w);
          }
        }
        if (w < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          die(std::string("ws-bulk send: ") + std::strerror(errno));
        }
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = recv(fd, buf.data(), buf.size(), 0);
      if (got == 0) die("ws-bulk: connection closed");
      if (got < 0) {
        if (errno == EAGAIN) continue;
        die(std::string("ws-bulk recv: ") + std::strerror(errno));
      }
      const char* at = buf.data();
      size_t left = static_cast<size_t>(got);
      while (left > 0) {
        if (inFrameLeft == 0) {
          headBytes.push_back(*at++);
          --left;
          if (headBytes.size() < 2) continue;
          auto b1 = static_cast<uint8_t>(headBytes[1]) & 0x7f;
          size_t need = b1 == 126 ? 4 : b1 == 127 ? 10 : 2;
          if (headBytes.size() < need) continue;
          uint64_t len = b1;
          if (need > 2) {
            len = 0;
            for (size_t i = 2; i < need; ++i) len = (len << 8) | static_cast<uint8_t>(headBytes[i]);
          }
          inFrameLeft = len;
          headBytes.clear();
          continue;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(inFrameLeft, left));
        if (verify && intact) intact = bench::matchesPattern(at, n, gotPayload);
        gotPayload += n;
        inFrameLeft -= n;
        at += n;
        left -= n;
      }
    }
  }
  uint64_t t1 = bench::nowNs();
  close(fd);
  return static_cast<double>(size) * 1e3 / static_cast<double>(t1 - t0);
}

// SIZE bytes echoed COUNT times, each through a WebSocket of its own.
int modeWsBulk(int port, uint64_t size, uint64_t frameSize, int count, bool verify) {
  std::vector<double> rates;
  bool intact = true;
  for (int i = 0; i < count; ++i)
    rates.push_back(wsBulkOnce(port, size, frameSize, verify, intact));
  std::printf("{\"mbps\": %s, \"bytes\": %llu, \"verified\": %s}\n", jsonList(rates).c_str(),
              static_cast<unsigned long long>(size), verify ? (intact ? "true" : "false") : "null");
  return verify && !intact ? 1 : 0;
}

// Paired transfers: each one through the target is taken right next to one straight to the
// upstream, so that both meet the same load from the rest of a shared machine, and their ratio
// moves far less than rates taken seconds apart. An uncounted pair warms both paths up first;
// the order within a pair alternates (target first in the first counted pair), so that neither
// side always runs on caches and buffers the other left. transfer(true) goes direct.
int runPairs(int count, const std::function<double(bool)>& transfer) {
  std::vector<double> target, direct, ratios;
  for (int i = -1; i < count; ++i) {
    double t = 0, d = 0;
    if (i >= 0 && i % 2 == 0) {
      t = transfer(false);
      d = transfer(true);
    } else {
      d = transfer(true);
      t = transfer(false);
    }
    if (i < 0) continue;
    target.push_back(t);
    direct.push_back(d);
    ratios.push_back(t / d);
  }
  std::printf("{\"mbps\": %s, \"direct_mbps\": %s, \"ratios\": %s}\n", jsonList(target).c_str(),
              jsonList(direct).c_str(), jsonList(ratios).c_str());
  return 0;
}

// A kept-alive connection to each side, for the paired GETs and POSTs.
struct PairedConnections {
  PairedConnections(int port, int directPort)
      : fd{mustConnect(port), mustConnect(directPort)}, reader{Reader(fd[0]), Reader(fd[1])} {}
  ~PairedConnections() {
    close(fd[0]);
    close(fd[1]);
  }
  int fd[2];
  Reader reader[2];
};

int modeDownPair(int port, int directPort, const char* path, int count) {
  PairedConnections c(port, directPort);
  std::string request = getRequest(path);
  bool intact = true;
  uint64_t bytes = 0;
  return runPairs(count, [&](bool direct) {
    return downOnce(c.fd[direct], c.reader[direct], request, false, intact, bytes);
  });
}

int modeUpPair(int port, int directPort, uint64_t size, int count) {
  PairedConnections c(port, directPort);
  return runPairs(count, [&](bool direct) { return upOnce(c.fd[direct], c.reader[direct], size); });
}

int modeWsBulkPair(int port, int directPort, uint64_t size, uint64_t frameSize, int count) {
  bool intact = true;
  return runPairs(count, [&](bool direct) {
    return wsBulkOnce(direct ? directPort : port, size, frameSize, false, intact);
  });
}

// Event delay: our clock on arrival minus the upstream's clock when it wrote the event.
int modeSse(int port, int events, int intervalUs) {
  int fd = mustConnect(port);
  sendAll(fd, "GET /events?n=" + std::to_string(events) + "&us=" + std::to_string(intervalUs) +
                  " HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n");
  Reader reader(fd);
  Head h = reader.readFinalHead();
  if (h.status != 200) die("status " + std::to_string(h.status));
  std::string pending;
  std::vector<double> delays;
  reader.readBody(h, [&](const char* p, size_t n) {
    uint64_t now = bench::nowNs();
    pending.append(p, n);
    size_t pos;
    while ((pos = pending.find("\n\n")) != std::string::npos) {
      std::string_view event(pending.data(), pos);
      if (event.substr(0, 6) == "data: ") {
        uint64_t sent = 0;
        std::from_chars(event.data() + 6, event.data() + event.size(), sent);
        delays.push_back(static_cast<double>(now - sent) / 1e3);
      }
      pending.erase(0, pos + 2);
    }
  });
  close(fd);
  if (static_cast<int>(delays.size()) != events) die("events lost");
  // The first events pay for connection warm-up on every hop; they are left out.
  size_t skip = std::min<size_t>(delays.size() / 10, 20);
  std::vector<double> steady(delays.begin() + static_cast<long>(skip), delays.end());
  std::printf("{\"events\": %zu, \"p50_us\": %.2f, \"p90_us\": %.2f, \"p99_us\": %.2f}\n",
              delays.size(), percentile(steady, 50), percentile(steady, 90),
              percentile(steady, 99));
  return 0;
}

// Opens N keep-alive connections with one answered request each and holds them until stdin ends.
int modeHold(int port, int count) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port, true);
    if (fd < 0) {
      ++failed;
      continue;
    }
    sendAll(fd, "GET /small HTTP/1.1\r\nHost: bench\r\n\r\n");
    Reader reader(fd, 4096);
    Head h = reader.readFinalHead();
    reader.readBody(h, [](const char*, size_t) {});
    if (h.status != 200 || !reader.leftover().empty()) {
      ++failed;
      close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::printf("{\"held\": %zu, \"failed\": %d}\n", fds.size(), failed);
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}

// True once a GET on `port` is answered 200 in full.
bool answered(int port) {
  int fd = connectTo(port, true);
  if (fd < 0) return false;
  sendAll(fd, "GET /small HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      bench::Fields f = bench::Fields::parse(std::string_view(got).substr(0, end + 2));
      std::string_view len = f.get("content-length");
      size_t want = 0;
      std::from_chars(len.data(), len.data() + len.size(), want);
      if (got.size() >= end + 4 + want) break;
    }
  }
  // We close first, so the TIME_WAIT stays on our side and the server's port is free at once.
  close(fd);
  return got.compare(0, 12, "HTTP/1.1 200") == 0;
}

// The host side of one cold start: accepts the launcher's connection on `listener` and takes
// the time at which a frame of type "server-started" has come whole; reads on until the launcher
// is gone.
void hostChannel(int listener, std::atomic<uint64_t>* startedNs) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return;
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 10000) != 1) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = got.find('\0')) != std::string::npos; got.erase(0, end + 1)) {
      std::string_view frame = std::string_view(got).substr(0, end);
      if (frame.starts_with(R"({"type":"server-started")") && *startedNs == 0) {
        *startedNs = bench::nowNs();
      }
    }
  }
  close(fd);
}

// Stamps that ./user-server (the static server) wrote: its start, its listen and its first
// accept; empty when it wrote none.
std::vector<uint64_t> readStamps(const std::string& path) {
  std::vector<uint64_t> out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return out;
  unsigned long long a = 0, b = 0, c = 0;
  if (std::fscanf(f, "%llu %llu %llu", &a, &b, &c) == 3) out = {a, b, c};
  std::fclose(f);
  return out;
}

// Every run: exec to the first complete 200 answer (`ms`). Where ./user-server stamps its life
// (BENCH_STAMPS), also exec to its start, to its listen and to its first accept, that is, the
// moment the starter's readiness probe got through; with a host, exec to "server-started".
int modeColdStart(int port, int count, const char* dir, char** argv, bool withHost) {
  // Children of the program (a launcher's user server) come back to us when it is killed.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string stampsPath = std::string(dir) + "/stamps";
  const std::string hostPath = std::string(dir) + "/host.sock";
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  envStore.push_back("BENCH_STAMPS=" + stampsPath);
  if (withHost) envStore.push_back("KODARU_IPC_PATH=" + hostPath);
  std::vector<char*> env;
  for (std::string& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  int listener = -1;
  if (withHost) {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (hostPath.size() >= sizeof addr.sun_path) die("host socket path too long");
    std::memcpy(addr.sun_path, hostPath.c_str(), hostPath.size() + 1);
    unlink(hostPath.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0) {
      die(std::string("host socket: ") + std::strerror(errno));
    }
  }
  std::vector<double> ms, childMs, listenMs, probeMs, startedMs;
  auto toMs = [](uint64_t t, uint64_t t0) { return static_cast<double>(t - t0) / 1e6; };
  for (int i = 0; i < count; ++i) {
    unlink(stampsPath.c_str());
    unlink((stampsPath + ".tmp").c_str());
    std::atomic<uint64_t> startedNs{0};
    std::thread host;
    if (withHost) host = std::thread(hostChannel, listener, &startedNs);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    uint64_t t0 = bench::nowNs();
    if (posix_spawn(&pid, argv[0], &actions, &attr, argv, env.data()) != 0) die("spawn failed");
    bool ok = false;
    while (bench::nowNs() - t0 < 5000000000ull) {
      if (answered(port)) {
        ok = true;
        break;
      }
      if (waitpid(pid, nullptr, WNOHANG) == pid) die("the program exited before answering");
      // A short pause keeps the poller from taking a whole core from the program starting up.
      timespec pause{0, 50000};
      nanosleep(&pause, nullptr);
    }
    uint64_t t1 = bench::nowNs();
    // A server started directly writes its stamps just after its first answer: give it a
    // moment (the time is taken already).
    for (int tries = 0; ok && tries < 200 && access(stampsPath.c_str(), F_OK) != 0; ++tries) {
      usleep(500);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (host.joinable()) host.join();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (!ok) die("no answer within 5s");
    ms.push_back(toMs(t1, t0));
    std::vector<uint64_t> stamps = readStamps(stampsPath);
    if (stamps.size() == 3 && stamps[0] >= t0) {
      childMs.push_back(toMs(stamps[0], t0));
      listenMs.push_back(toMs(stamps[1], t0));
      probeMs.push_back(toMs(stamps[2], t0));
    }
    if (withHost) {
      if (startedNs == 0) die("no server-started frame on the host socket");
      startedMs.push_back(toMs(startedNs, t0));
    }
    // Let the killed processes' sockets go before the next start binds the same port.
    for (int tries = 0; tries < 200; ++tries) {
      int probe = connectTo(port, true);
      if (probe < 0) break;
      close(probe);
      usleep(1000);
    }
    // The program's own children were re-parented to us; reap them.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  if (listener >= 0) {
    close(listener);
    unlink(hostPath.c_str());
  }
  std::printf(
      "{\"ms\": %s, \"p50_ms\": %.3f, \"child_start_ms\": %s, \"listen_ms\": %s, "
      "\"probe_ms\": %s, \"started_ms\": %s}\n",
      jsonList(ms).c_str(), percentile(ms, 50), jsonList(childMs).c_str(),
      jsonList(listenMs).c_str(), jsonList(probeMs).c_str(), jsonList(startedMs).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) die("usage: see the head of client.cpp");
  std::string_view mode = argv[1];
  int port = argInt(argc, argv, 2);
  if (mode == "down") {
    return modeDown(port, argv[3], argInt(argc, argv, 4),
                    argc > 5 && std::string_view(argv[5]) == "verify");
  }
  if (mode == "up") return modeUp(port, std::strtoull(argv[3], nullptr, 10), argInt(argc, argv, 4));
  if (mode == "ws-rtt") {
    return modeWsRtt(port, argInt(argc, argv, 3), std::atof(argv[4]),
                     static_cast<size_t>(argInt(argc, argv, 5)), argInt(argc, argv, 6));
  }
  if (mode == "ws-bulk") {
    return modeWsBulk(port, std::strtoull(argv[3], nullptr, 10),
                      std::strtoull(argv[4], nullptr, 10), argInt(argc, argv, 5),
                      argc > 6 && std::string_view(argv[6]) == "verify");
  }
  if (mode.ends_with("-pair") && argc < (mode == "ws-bulk-pair" ? 7 : 6)) die("missing argument");
  if (mode == "down-pair") {
    return modeDownPair(port, argInt(argc, argv, 3), argv[4], argInt(argc, argv, 5));
  }
  if (mode == "up-pair") {
    return modeUpPair(port, argInt(argc, argv, 3), std::strtoull(argv[4], nullptr, 10),
                      argInt(argc, argv, 5));
  }
  if (mode == "ws-bulk-pair") {
    return modeWsBulkPair(port, argInt(argc, argv, 3), std::strtoull(argv[4], nullptr, 10),
                          std::strtoull(argv[5], nullptr, 10), argInt(argc, argv, 6));
  }
  if (mode == "sse") return modeSse(port, argInt(argc, argv, 3), argInt(argc, argv, 4));
  if (mode == "hold") return modeHold(port, argInt(argc, argv, 3));
  if (mode == "coldstart" || mode == "coldstart-host") {
    if (argc < 6) die("usage: coldstart[-host] PORT COUNT DIR CMD...");
    return modeColdStart(port, argInt(argc, argv, 3), argv[4], argv + 5, mode == "coldstart-host");
  }
  die("unknown mode");
}
