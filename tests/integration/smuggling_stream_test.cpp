// Floods and bombs through the front server and the forwarder: what must be streamed or
// refused instead of held. A chunk-extension flood is cut off after a bounded read; 100,000
// interim responses are relayed one by one; a gzip bomb is inflated as it goes; corrupt gzip
// ends in the abort path. Memory is checked through the peak resident size of this process
// (not under sanitizers, whose allocators keep freed memory on purpose).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "http/chunked.hpp"
#include "integration/http_test_support.hpp"
#include "integration/smuggling_support.hpp"
#include "support/gzip.hpp"

namespace kodaru::http::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

// Peak resident size of this process, reset by resetPeak().
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
long currentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Measures how far the peak resident size rises above the current one during a scope.
class PeakGrowth {
 public:
  PeakGrowth() {
    resetPeak();
    base_ = currentKiB();
  }
  long kib() const { return peakKiB() - base_; }

 private:
  long base_;
};

// gzip of `size` zero bytes, made in pieces so the test itself never holds them.
std::string gzipZeros(size_t size) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    size_t n = std::min(left, zeros.size());
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

using kodaru::testing::gzipBytes;

// Whatever has arrived (at least one byte), or "" at the end of the stream or time-out.
std::string readSome(TestConn& c) {
  std::string s = c.readN(1);
  if (s.empty()) return s;
  return s + c.readN(c.buffered().size());
}

// Reads a chunked body off c as it arrives, handing each run of data to `sink`, without
// keeping it. True when the body ended with its last chunk.
template <class Sink>
bool streamChunked(TestConn& c, std::string rest, Sink sink) {
  ChunkedDecoder d;
  while (true) {
    while (!rest.empty()) {
      auto r = d.decode(rest);
      if (!r) return false;
      sink(r->data);
      rest.erase(0, r->consumed);
      if (d.done()) return true;
    }
    rest = readSome(c);
    if (rest.empty()) return false;
  }
}

// The head of a response and the bytes that came after it in the same read.
std::pair<std::string, std::string> readHeadKeepRest(TestConn& c) {
  std::string head = c.readHead();
  return {head, c.buffered()};
}

TEST(SmugglingStream, ChunkExtensionFloodIsCutOffAfterABoundedRead) {
  RecordingUpstream up;
  FrontWithForwarder front(up.port());
  TestConn c(front.connect());
  c.send("POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;");
  // 64 MiB of extension, offered without blocking; the server must stop taking it long before.
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  const std::string block(1 << 16, 'a');
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (sent < (64u << 20) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 500) <= 0) break;  // not read any more: a bounded read
    ssize_t n = ::send(c.fd(), block.data(), block.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;  // closed or reset: a bounded read
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, 32u << 20) << "the server keeps reading the extension";
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
  // The upstream got the head and a body that never completes.
  auto deadline2 = std::chrono::steady_clock::now() + kWait;
  while (up.seen().empty() && std::chrono::steady_clock::now() < deadline2) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(up.seen().size(), 1u);
  EXPECT_FALSE(up.seen()[0].complete);
  EXPECT_EQ(up.seen()[0].bytes,
            "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
            "X-Forwarded-For: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(SmugglingStream, HundredThousandInterimResponsesAreRelayedOneByOne) {
  constexpr int kInterims = 100000;
  const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  std::string answer;
  answer.reserve(interim.size() * kInterims + 64);
  for (int i = 0; i < kInterims; ++i) answer += interim;
  answer += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  RecordingUpstream up([&](const std::string&) {
    Answer a;
    a.bytes = answer;
    return a;
  });
  FrontWithForwarder front(up.port());
  TestConn c(front.connect());
  PeakGrowth growth;
  c.send("GET /early HTTP/1.1\r\nHost: a\r\n\r\n");

  // Count heads as they stream by: each interim head, then the final one with its body.
  int interims = 0;
  std::string finalHead;
  std::string carry;
  while (finalHead.empty()) {
    std::string more = readSome(c);
    if (more.empty()) break;
    carry += more;
    size_t pos = 0;
    size_t end;
    while ((end = carry.find("\r\n\r\n", pos)) != std::string::npos) {
      std::string_view head(carry.data() + pos, end + 4 - pos);
      pos = end + 4;
      if (head == interim) {
        ++interims;
      } else {
        finalHead = std::string(head);
        break;
      }
    }
    carry.erase(0, pos);
  }
  EXPECT_EQ(interims, kInterims);
  EXPECT_TRUE(finalHead.starts_with("HTTP/1.1 200 OK\r\n")) << finalHead.substr(0, 200);
  EXPECT_EQ(finalHead.find("Link"), std::string::npos) << "interim fields leaked into the final";
  EXPECT_EQ(carry + c.readN(2 - std::min<size_t>(carry.size(), 2)), "ok");
  if (kMeasureMemory) {
    EXPECT_LT(growth.kib(), 8 * 1024) << "KiB of peak growth";
  }
}

TEST(SmugglingStream, GzipBombIsInflatedAsItStreams) {
  constexpr size_t kInflated = 256u << 20;
  const std::string bomb = gzipZeros(kInflated);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
  RecordingUpstream up([&](const std::string&) {
    Answer a;
    a.bytes = answer;
    return a;
  });
  FrontWithForwarder front(up.port());
  TestConn c(front.connect());
  PeakGrowth growth;
  // No Accept-Encoding: the pool asks for gzip and inflates for this client.
  c.send("GET /bomb HTTP/1.1\r\nHost: a\r\n\r\n");
  auto [head, rest] = readHeadKeepRest(c);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  c.readN(rest.size());  // taken over by the decoder below
  size_t total = 0;
  bool zeros = true;
  bool ended = streamChunked(c, rest, [&](std::string_view data) {
    total += data.size();
    zeros = zeros && data.find_first_not_of('\0') == std::string_view::npos;
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(total, kInflated);
  EXPECT_TRUE(zeros);
  if (kMeasureMemory) {
    EXPECT_LT(growth.kib(), 32 * 1024) << "KiB of peak growth";
  }
}

TEST(SmugglingStream, CorruptGzipTakesTheAbortPath) {
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += "line " + std::to_string(i) + "\n";
  std::string gz = gzipBytes(text);
  // Damage the deflate stream well past its first blocks.
  for (size_t i = gz.size() / 2; i < gz.size() / 2 + 64; ++i) gz[i] = static_cast<char>(~gz[i]);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
      "\r\n\r\n" + gz;
  RecordingUpstream up([&](const std::string&) {
    Answer a;
    a.bytes = answer;
    return a;
  });
  StderrCapture err;
  FrontWithForwarder front(up.port());
  TestConn c(front.connect());
  c.send("GET /corrupt HTTP/1.1\r\nHost: a\r\n\r\n");
  auto [head, rest] = readHeadKeepRest(c);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  c.readN(rest.size());
  std::string body;
  bool ended = streamChunked(c, rest, [&](std::string_view data) { body.append(data); });
  EXPECT_FALSE(ended) << "a corrupt body must not end with a last chunk";
  EXPECT_TRUE(c.waitClosed()) << "the connection stays open after the abort";
  // Inflating damaged data may yield some wrong bytes before zlib notices; the start is intact.
  EXPECT_LT(body.size(), text.size());
  EXPECT_TRUE(body.size() > 4096 && text.starts_with(body.substr(0, 4096)));
  EXPECT_TRUE(err.waitFor("read error during body copy: gzip: "));
}

}  // namespace
}  // namespace kodaru::http::testing
