// The front service end to end in one thread: fuzzed client bytes, sent in pieces that may
// arrive later, go through the front server's connection code, the launcher's own handler (the
// ping, internal fields, the route prefix) and the forwarder to a scripted upstream that answers
// with fuzzed bytes. Besides memory errors it checks both streams with the tests' own strict
// reader (no code shared with the launcher's parsers): every request the upstream receives is
// well-formed, one framing field at most, no internal field, and is one the client sent, in
// order, with its body byte for byte; the client's stream reads as whole responses, one final
// response per request at most, and every request is answered while the connection stays open.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "front_service.hpp"
#include "fuzz_check.hpp"
#include "http/connection.hpp"
#include "support/strict_http.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace kodaru::http;
using namespace std::chrono_literals;
namespace strict = kodaru::testing::strict;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

enum Flags : uint8_t {
  kKeepUpstreamOpen = 1,  // the upstream keeps its connection after answering
  kHalfCloseEarly = 2,    // the client ends its sending side right after its bytes
  kTrickle = 4,           // the upstream answers in small pieces
  kPieces = 8,            // more client bytes follow the request, each after a pause
  kRoutePrefix = 16,      // the launcher strips the route prefix /api
};

// Bytes the client sends after a pause, when its first bytes have been dealt with.
struct Piece {
  std::chrono::milliseconds delay;
  std::string bytes;
};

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
  std::vector<Piece> pieces;
  std::string response;
  uint8_t flags = 0;
  // The client's requests as the strict reader reads all it sends, up to the first it cannot
  // read or one after which nothing may follow.
  std::vector<strict::Message> clientRequests;
  std::vector<size_t> clientEnds;  // where each of those ends in the client's bytes
  std::string clientBytes;         // everything the client sends
  int upstreamStatus = 0;          // the final status of the upstream's answer, 0 if none
  size_t matched = 0;  // client requests passed over by what the upstream received so far
  bool clientSent = false;
  bool clientDone = false;
  std::string clientGot;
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

// True when the answer turns the connection into a tunnel after this request.
bool switches(const strict::Message& req, int status) {
  return (req.method == "CONNECT" && status / 100 == 2) ||
         (!req.values("Upgrade").empty() && status == 101);
}

// One upstream connection: for each request, check it, then answer with the fuzzed bytes.
asio::awaitable<void> upstreamConn(World* w, std::shared_ptr<tcp::socket> s) {
  std::string buf;
  while (true) {
    strict::Message req;
    size_t used = 0;
    strict::Status st;
    while ((st = strict::readRequest(buf, used, req)) == strict::Status::kNeedMore) {
      char tmp[4096];
      auto [ec, n] = co_await s->async_read_some(asio::buffer(tmp), kUse);
      if (ec) co_return;
      buf.append(tmp, n);
    }
    FUZZ_CHECK(st == strict::Status::kComplete);
    checkRawFraming(std::string_view(buf).substr(0, buf.find("\r\n\r\n") + 4));
    for (const auto* fields : {&req.fields, &req.trailers}) {
      for (const strict::Field& f : *fields) FUZZ_CHECK(!kodaru::isInternalHeaderName(f.name));
    }
    buf.erase(0, used);
    // The forwarder never sends a second request before this one's answer.
    FUZZ_CHECK(buf.empty());
    // A request the client sent, in order: the ones between were answered by the launcher.
    while (w->matched < w->clientRequests.size() &&
           (w->clientRequests[w->matched].method != req.method ||
            w->clientRequests[w->matched].body != req.body)) {
      ++w->matched;
    }
    FUZZ_CHECK(w->matched < w->clientRequests.size());
    const size_t clientEnd = w->clientEnds[w->matched++];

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
    if (switches(req, w->upstreamStatus)) {
      // A tunnel now: whatever arrives is the client's own bytes after that request, unchanged.
      co_await readUntil(*s, buf, [] { return false; });
      FUZZ_CHECK(std::string_view(w->clientBytes).substr(clientEnd).starts_with(buf));
      co_return;
    }
    if (!(w->flags & kKeepUpstreamOpen)) {
      boost::system::error_code ec;
      s->shutdown(tcp::socket::shutdown_send, ec);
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

asio::awaitable<void> clientSend(World* w, tcp::socket* s) {
  auto [ec, n] = co_await asio::async_write(*s, asio::buffer(w->request), kUse);
  asio::steady_timer pause(w->io);
  for (const Piece& piece : w->pieces) {
    if (ec) break;
    pause.expires_after(piece.delay);
    co_await pause.async_wait(kUse);
    std::tie(ec, n) = co_await asio::async_write(*s, asio::buffer(piece.bytes), kUse);
  }
  w->clientSent = true;
  if (w->flags & kHalfCloseEarly) s->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> client(World* w, tcp::socket* s) {
  auto [ec] = co_await s->async_connect(w->front.local_endpoint(), kUse);
  if (ec) co_return;
  asio::co_spawn(w->io, clientSend(w, s), report);
  co_await readUntil(*s, w->clientGot, [] { return false; });
  w->clientDone = true;
}

// The client's stream read as responses to its requests in order. Returns the number of final
// responses; a stream that ends inside a response (the launcher can only cut off an answer that
// broke upstream) ends the reading, one that the strict reader refuses fails the run.
size_t checkClientStream(const World& w, bool atEnd) {
  std::string_view rest = w.clientGot;
  size_t finals = 0;
  while (!rest.empty()) {
    std::string_view method = "GET";
    if (finals < w.clientRequests.size()) method = w.clientRequests[finals].method;
    strict::Message m;
    size_t used = 0;
    strict::Status st = strict::readResponse(rest, false, method, used, m);
    if (st == strict::Status::kNeedMore && atEnd) {
      // Complete only if delimited by the close; a cut-off answer stops the reading.
      if (strict::readResponse(rest, true, method, used, m) != strict::Status::kComplete) break;
      st = strict::Status::kComplete;
    }
    if (st == strict::Status::kNeedMore) break;
    if (st != strict::Status::kComplete) {
      std::fprintf(stderr, "unreadable answer at byte %zu\n", w.clientGot.size() - rest.size());
    }
    FUZZ_CHECK(st == strict::Status::kComplete);
    if (method == "HEAD" && m.last && m.status >= 400 && used < rest.size() &&
        m.values("Content-Length").empty() && m.values("Transfer-Encoding").empty()) {
      // The front server's own refusals carry their text even to HEAD, then close.
      FUZZ_CHECK(strict::readResponse(rest, true, "GET", used, m) == strict::Status::kComplete);
    }
    rest.remove_prefix(used);
    if (m.status == 101 || (method == "CONNECT" && m.status / 100 == 2)) {
      ++finals;
      break;  // a tunnel from here on
    }
    if (m.status >= 200) ++finals;
    if (m.last) {
      FUZZ_CHECK(rest.empty());  // nothing after an answer that ends the connection
      break;
    }
  }
  // One final answer per request, and at most one more for bytes that are no request.
  FUZZ_CHECK(finals <= w.clientRequests.size() + 1);
  return finals;
}

// True when each of the client's requests must get its answer while the connection stays open:
// plain requests, and an upstream answer that reads as exactly one whole response to each.
bool everyRequestDue(const World& w) {
  if (w.flags & kHalfCloseEarly) return false;
  for (const strict::Message& r : w.clientRequests) {
    if (r.last || r.method == "HEAD" || r.method == "CONNECT" || !r.values("Upgrade").empty() ||
        !r.values("Expect").empty()) {
      return false;
    }
  }
  std::string_view rest = w.response;
  while (true) {
    strict::Message m;
    size_t used = 0;
    if (strict::readResponse(rest, false, "GET", used, m) != strict::Status::kComplete || m.last ||
        m.status == 101) {
      return false;
    }
    rest.remove_prefix(used);
    if (m.status >= 200) return rest.empty();
  }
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
  if (w.flags & kPieces) {
    // Each piece: a pause of 0-7 ms, a length, and either that many copies of a byte or (for
    // byte 0) that many bytes of the input.
    int count = in.byte() % 4 + 1;
    for (int i = 0; i < count; ++i) {
      Piece p;
      p.delay = std::chrono::milliseconds(in.byte() % 8);
      size_t length = in.byte() | (size_t{in.byte()} << 8);
      uint8_t fill = in.byte();
      p.bytes = fill ? std::string(length, static_cast<char>(fill)) : std::string(in.take(length));
      w.pieces.push_back(std::move(p));
    }
  }
  w.response = std::string(in.rest());

  // The strict reading of everything the client sends, with the leniencies a server may allow.
  w.clientBytes = w.request;
  for (const Piece& p : w.pieces) w.clientBytes += p.bytes;
  {
    std::string_view rest = w.response;
    strict::Message m;
    size_t used = 0;
    strict::Status st;
    // Read with the leniencies the forwarder allows a user server (bare LF, obs-fold), so that
    // a switch is seen where the forwarder sees one; only the heads count here (read as the
    // answer to a CONNECT, no body is looked for after a final one).
    const strict::Leniency upstream{true, false, true};
    while ((st = strict::readResponse(rest, true, "CONNECT", used, m, upstream)) ==
               strict::Status::kComplete &&
           m.status < 200 && m.status != 101) {
      rest.remove_prefix(used);
    }
    // An answer that does not read whole is no answer of the user server's: the launcher gives
    // its own 502, whatever status line it began with.
    w.upstreamStatus = st == strict::Status::kComplete ? m.status : 0;
  }
  for (std::string_view rest = w.clientBytes; !rest.empty();) {
    strict::Message m;
    size_t used = 0;
    if (strict::readRequest(rest, used, m, {true, true, true, true}) != strict::Status::kComplete) {
      break;
    }
    rest.remove_prefix(used);
    bool last = m.last || switches(m, w.upstreamStatus);
    w.clientRequests.push_back(std::move(m));
    w.clientEnds.push_back(w.clientBytes.size() - rest.size());
    if (last) break;
  }

  tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  // Thousands of runs leave their ports in TIME_WAIT; a listener may take such a port again.
  w.front.open(tcp::v4());
  w.front.set_option(tcp::acceptor::reuse_address(true));
  w.front.bind(loopback);
  w.front.listen();
  w.upstream.open(tcp::v4());
  w.upstream.set_option(tcp::acceptor::reuse_address(true));
  w.upstream.bind(loopback);
  w.upstream.listen();

  TransportConfig cfg;
  cfg.expectContinueTimeout = 1ms;  // no one-second wait per input
  auto transport = std::make_unique<Transport>(cfg);
  auto forwarder = kodaru::newForwarder(w.upstream.local_endpoint().port(), *transport);
  FUZZ_CHECK(forwarder.ok());
  kodaru::FrontHandler handler((w.flags & kRoutePrefix) ? "/api" : "", **forwarder);

  tcp::socket clientSocket(w.io);
  asio::co_spawn(w.io, upstreamAccept(&w), report);
  asio::co_spawn(w.io, frontAccept(&w, &handler), report);
  asio::co_spawn(w.io, client(&w, &clientSocket), report);

  // Until every piece is sent and nothing moves.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  do {
    runUntilQuiet(w.io, 2s);
  } while (!w.clientSent && std::chrono::steady_clock::now() < deadline);
  checkClientStream(w, w.clientDone);
  if (!w.clientDone && everyRequestDue(w)) {
    // Timers (the wait for 100-continue, the launcher's own short waits) may still be running:
    // a longer quiet before judging.
    if (checkClientStream(w, false) < w.clientRequests.size()) runUntilQuiet(w.io, 2s, 100ms);
    if (!w.clientDone && checkClientStream(w, false) != w.clientRequests.size()) {
      std::fprintf(stderr, "%zu requests, answers so far:\n%s\n", w.clientRequests.size(),
                   w.clientGot.c_str());
      FUZZ_CHECK(checkClientStream(w, false) == w.clientRequests.size());
    }
  }
  boost::system::error_code ec;
  clientSocket.shutdown(tcp::socket::shutdown_send, ec);
  runUntilQuiet(w.io, 2s);
  checkClientStream(w, w.clientDone);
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
