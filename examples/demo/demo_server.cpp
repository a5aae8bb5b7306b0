// Demo user server: HTTP/1.1 on 127.0.0.1:$PORT with keep-alive and pipelining. "/" is a page
// that shows the request and checks, in the browser, the WebSocket echo at "/ws" and the event
// stream at "/events".
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "event_stream.hpp"
#include "http_message.hpp"
#include "page.hpp"
#include "websocket.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace demo;

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

unsigned long long requestsServed = 0;

// Reads the next request head into head; false when the connection is to end, after an error
// answer where one is due.
asio::awaitable<bool> readRequest(Connection& conn, RequestHead& head) {
  size_t end;
  while ((end = conn.buffer.find("\r\n\r\n")) == std::string::npos) {
    if (conn.buffer.size() > kMaxHead) {
      co_await writeAll(conn, response(head, 431, "Request Header Fields Too Large", kPlain,
                                       "request head too large\n", false));
      co_return false;
    }
    if (!co_await readMore(conn)) co_return false;  // gone, or closed between requests
  }
  bool ok = parseHead(std::string_view(conn.buffer).substr(0, end), head);
  conn.buffer.erase(0, end + 4);
  if (!ok) {
    co_await writeAll(conn, response(head, 400, "Bad Request", kPlain, "bad request\n", false));
    co_return false;
  }
  // Request bodies of unknown length are refused rather than misread.
  if (head.field("Transfer-Encoding")) {
    co_await writeAll(conn, response(head, 501, "Not Implemented", kPlain,
                                     "chunked request bodies are not supported\n", false));
    co_return false;
  }
  unsigned long long bodyLength = 0;
  if (const std::string* cl = head.field("Content-Length")) {
    auto r = std::from_chars(cl->data(), cl->data() + cl->size(), bodyLength);
    if (r.ec != std::errc() || r.ptr != cl->data() + cl->size()) {
      co_await writeAll(conn,
                        response(head, 400, "Bad Request", kPlain, "bad content length\n", false));
      co_return false;
    }
  }
  // No route uses a body; skipping it keeps the next request where it belongs.
  std::string skipped;
  while (bodyLength > 0) {
    size_t part = static_cast<size_t>(std::min<unsigned long long>(bodyLength, 1 << 16));
    if (!co_await readExactly(conn, part, skipped)) co_return false;
    bodyLength -= part;
  }
  co_return true;
}

asio::awaitable<void> serveConnection(tcp::socket socket) {
  Connection conn{std::move(socket), {}};
  while (true) {
    RequestHead head;
    if (!co_await readRequest(conn, head)) co_return;
    bool keepAlive = head.keepAlive();
    bool readOnly = head.method == "GET" || head.method == "HEAD";
    std::string_view path = head.path();
    if (path == "/ws") {
      co_return co_await serveWebSocket(conn, head);
    }
    if (path == "/events" && readOnly) {
      if (!co_await serveEvents(conn, head)) co_return;
      continue;
    }
    std::string out;
    if (path != "/" && path != "/events") {
      out = response(head, 404, "Not Found", kPlain, "not found\n", keepAlive);
    } else if (!readOnly) {
      out = response(head, 405, "Method Not Allowed", kPlain, "only GET and HEAD\n", keepAlive);
    } else {
      out = response(head, 200, "OK", "text/html; charset=utf-8", demoPage(head, ++requestsServed),
                     keepAlive);
    }
    if (!co_await writeAll(conn, out) || !keepAlive) co_return;
  }
}

void reportConnectionFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "demo-server: connection failed: %s\n", ex.what());
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;  // e.g. too many open files: keep serving the connections we have
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket)),
                   reportConnectionFailure);
  }
}

}  // namespace

int main() {
  const char* portText = std::getenv("PORT");
  int port = 0;
  if (!portText ||
      std::from_chars(portText, portText + std::strlen(portText), port).ec != std::errc() ||
      port <= 0 || port > 65535) {
    std::fprintf(stderr, "demo-server: PORT must name a TCP port\n");
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(
      io, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  std::printf("demo-server: listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  int result = 0;
  asio::co_spawn(io, acceptLoop(std::move(acceptor)), [&result](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "demo-server: %s\n", ex.what());
    }
    result = 1;
  });
  io.run();
  return result;
}
