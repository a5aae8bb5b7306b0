// The forwarder end to end in one thread: fuzzed client bytes go through the front server's
// connection code and the forwarder to a scripted upstream that answers with fuzzed bytes.
// Besides memory errors it checks what the upstream receives: valid heads, one framing field
// at most, the body the client framed byte for byte, and nothing behind the body.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forwarding.hpp"
#include "fuzz_check.hpp"
#include "http/chunked.hpp"
#include "http/connection.hpp"
#include "http/request_parser.hpp"
#include "http/response_parser.hpp"
#include "http/transport.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kodaru::http;
using namespace std::chrono_literals;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

enum Flags : uint8_t {
  kKeepUpstreamOpen = 1,  // the upstream keeps its connection after answering
  kHalfCloseEarly = 2,    // the client ends its sending side right after its bytes
  kTrickle = 4,           // the upstream answers in small pieces
};

// The body a request frames, when its bytes hold a complete accepted request.
std::optional<std::string> framedBody(std::string_view bytes) {
  HeadScanner scan;
  if (scan.scan(bytes) != HeadScanner::Status::kComplete) return std::nullopt;
  Request req;
  ParsedHead p =
      parseRequestHead(bytes.substr(scan.headStart(), scan.headEnd() - scan.headStart()), req);
  // Requests the front server answers itself never reach the upstream.
  if (p.refusal != Refusal::kNone || p.expectationFailed) return std::nullopt;
  if (req.method == "OPTIONS" && req.requestUri == "*") return std::nullopt;
  std::string_view rest = bytes.substr(scan.headEnd());
  if (!req.chunked) {
    if (static_cast<uint64_t>(req.contentLength) > rest.size()) return std::nullopt;
    return std::string(rest.substr(0, static_cast<size_t>(req.contentLength)));
  }
  ChunkedDecoder d;
  std::string body;
  while (!d.done()) {
    auto r = d.decode(rest);
    if (!r || (r->consumed == 0 && !d.done())) return std::nullopt;
    body.append(r->data);
    rest.remove_prefix(r->consumed);
  }
  return body;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The raw head as the upstream got it: at most one framing line, and a coding only "chunked".
void checkRawFraming(std::string_view head) {
  int framing = 0;
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (equalsIgnoreCaseAscii(name, "content-length")) ++framing;
    if (equalsIgnoreCaseAscii(name, "transfer-encoding")) {
      ++framing;
      FUZZ_CHECK(value == "chunked");
    }
  }
  FUZZ_CHECK(framing <= 1);
}

struct World {
  asio::io_context io{1};
  tcp::acceptor front{io};
  tcp::acceptor upstream{io};
  std::vector<std::shared_ptr<tcp::socket>> upstreamConns;
  std::string request;
  std::string response;
  uint8_t flags = 0;
  std::optional<std::string> expectedBody;
  int requestsSeen = 0;
  bool clientSent = false;
  bool clientDone = false;
};

void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "task failed: %s\n", ex.what());
  }
  std::abort();
}

// Reads into buf until pred holds or the stream ends; false at the end.
template <class Pred>
asio::awaitable<bool> readUntil(tcp::socket& s, std::string& buf, Pred pred) {
  while (!pred()) {
    char tmp[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kUse);
    if (ec) co_return false;
    buf.append(tmp, n);
  }
  co_return true;
}

// Whether the answer, read as the forwarder reads it (interim heads skipped), takes the
// connection out of HTTP: a switch (101), or a tunnel for a successful CONNECT. The bytes
// that follow are then the client's own, no request of the forwarder's.
bool leavesHttp(std::string_view answer, std::string_view method) {
  while (true) {
    size_t scanned = 0;
    size_t end = findHeadEnd(answer, scanned);
    if (end == 0) return false;
    auto head = parseResponseHead(answer.substr(0, end));
    if (!head.ok()) return false;
    if (!head->interim()) return head->status == 101 || opensTunnel(method, head->status);
    answer.remove_prefix(end);
  }
}

// One upstream connection: for each request, check it, then answer with the fuzzed bytes.
asio::awaitable<void> upstreamConn(World* w, std::shared_ptr<tcp::socket> s) {
  std::string buf;
  while (true) {
    HeadScanner scan;
    if (!co_await readUntil(*s, buf,
                            [&] { return scan.scan(buf) != HeadScanner::Status::kNeedMore; })) {
      co_return;
    }
    FUZZ_CHECK(scan.scan(buf) == HeadScanner::Status::kComplete && scan.headStart() == 0);
    std::string_view head(buf.data(), scan.headEnd());
    Request req;
    ParsedHead parsed = parseRequestHead(head, req);
    FUZZ_CHECK(parsed.refusal == Refusal::kNone);
    checkRawFraming(head);
    buf.erase(0, scan.headEnd());

    std::string body;
    bool complete = true;
    if (req.chunked) {
      ChunkedDecoder d;
      while (complete && !d.done()) {
        auto r = d.decode(buf);
        FUZZ_CHECK(r.ok());  // our own chunked coding is always well-formed
        body.append(r->data);
        buf.erase(0, r->consumed);
        if (!d.done() && buf.empty())
          complete = co_await readUntil(*s, buf, [&] { return !buf.empty(); });
      }
    } else {
      auto n = static_cast<size_t>(req.contentLength);
      complete = co_await readUntil(*s, buf, [&] { return buf.size() >= n; });
      if (complete) {
        body = buf.substr(0, n);
        buf.erase(0, n);
      }
    }
    if (!complete) co_return;
    // The forwarder never sends a second request before this one's answer.
    FUZZ_CHECK(buf.empty());
    if (w->requestsSeen++ == 0 && w->expectedBody) FUZZ_CHECK(body == *w->expectedBody);

    if (w->flags & kTrickle) {
      for (size_t i = 0; i < w->response.size(); i += 7) {
        auto [ec, n] = co_await asio::async_write(
            *s, asio::buffer(w->response.data() + i, std::min<size_t>(7, w->response.size() - i)),
            kUse);
        if (ec) co_return;
      }
    } else {
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(w->response), kUse);
      if (ec) co_return;
    }
    if (!(w->flags & kKeepUpstreamOpen)) {
      boost::system::error_code ec;
      s->shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (leavesHttp(w->response, req.method)) {
      // Taken up raw until it ends, so the relay never waits on this side.
      buf.clear();
      co_await readUntil(*s, buf, [&] {
        buf.clear();
        return false;
      });
      co_return;
    }
  }
}

asio::awaitable<void> upstreamAccept(World* w) {
  while (true) {
    auto s = std::make_shared<tcp::socket>(w->io);
    auto [ec] = co_await w->upstream.async_accept(*s, kUse);
    if (ec) co_return;
    w->upstreamConns.push_back(s);
    asio::co_spawn(w->io, upstreamConn(w, s), report);
  }
}

asio::awaitable<void> frontAccept(World* w, Handler* forwarder) {
  tcp::socket s(w->io);
  auto [ec] = co_await w->front.async_accept(s, kUse);
  if (ec) co_return;
  std::string remote = "127.0.0.1:" + std::to_string(s.remote_endpoint().port());
  int fd = s.release();
  Connection::start(w->io.get_executor(), OwnedFd(fd), false, *forwarder, remote);
}

asio::awaitable<void> client(World* w, tcp::socket* s) {
  auto [ec] = co_await s->async_connect(w->front.local_endpoint(), kUse);
  if (ec) co_return;
  co_await asio::async_write(*s, asio::buffer(w->request), kUse);
  w->clientSent = true;
  if (w->flags & kHalfCloseEarly) s->shutdown(tcp::socket::shutdown_send, ec);
  std::string got;
  co_await readUntil(*s, got, [] { return false; });
  w->clientDone = true;
}

// Runs handlers until none has been ready for `idle`, or until the bound.
void runUntilQuiet(asio::io_context& io, std::chrono::milliseconds bound,
                   std::chrono::microseconds idle = 300us) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    if (io.poll() > 0) continue;
    if (io.run_one_for(idle) == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kodaru::fuzz::Input in(data, size);
  World w;
  w.flags = in.byte();
  size_t requestLength = in.byte() | (size_t{in.byte()} << 8);
  w.request = std::string(in.take(requestLength));
  w.response = std::string(in.rest());
  w.expectedBody = framedBody(w.request);

  tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  w.front.open(tcp::v4());
  w.front.bind(loopback);
  w.front.listen();
  w.upstream.open(tcp::v4());
  w.upstream.bind(loopback);
  w.upstream.listen();

  TransportConfig cfg;
  cfg.expectContinueTimeout = 1ms;  // no one-second wait per input
  auto transport = std::make_unique<Transport>(cfg);
  auto forwarder = kodaru::newForwarder(w.upstream.local_endpoint().port(), *transport);
  FUZZ_CHECK(forwarder.ok());

  tcp::socket clientSocket(w.io);
  asio::co_spawn(w.io, upstreamAccept(&w), report);
  asio::co_spawn(w.io, frontAccept(&w, forwarder->get()), report);
  asio::co_spawn(w.io, client(&w, &clientSocket), report);

  runUntilQuiet(w.io, 2s);
  boost::system::error_code ec;
  clientSocket.shutdown(tcp::socket::shutdown_send, ec);
  runUntilQuiet(w.io, 2s);
  // Everything still open ends now; what follows must wind down by itself.
  clientSocket.close(ec);
  for (auto& s : w.upstreamConns) s->close(ec);
  w.front.close(ec);
  w.upstream.close(ec);
  runUntilQuiet(w.io, 2s);
  transport.reset();
  runUntilQuiet(w.io, 100ms);
  w.io.stop();
  return 0;
}
