// Server-sent events: a text/event-stream response that never buffers, one event per write.
#include "event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace demo {

namespace asio = boost::asio;

namespace {

// Answers one request with a run of numbered events, waiting kInterval between them but not before
// the first. The HTTP version picks the framing: chunks closed by a zero-length chunk, or raw
// bytes ended by closing the connection. Each write is awaited before the next event is built, so
// a slow client slows its own stream.
constexpr std::chrono::milliseconds kInterval{500};

// The whole string must be decimal digits: "3x", "-1", an empty string or a number too big for 64
// bits gives the fallback.
uint64_t parseNumber(std::string_view s, uint64_t fallback) {
  uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? n : fallback;
}

std::string chunk(std::string_view data) {
  // The size is in hexadecimal and leaves out the trailing CRLF: event 1 is 21 bytes long, so its
  // size line is "15".
  char size[20];
  int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size, static_cast<size_t>(len)) + std::string(data) + "\r\n";
}

}  // namespace

asio::awaitable<bool> serveEvents(Connection& conn, const RequestHead& head) {
  bool chunked = !head.http10();
  bool keepAlive = chunked && head.keepAlive();
  std::vector<std::pair<std::string, std::string>> fields{{"Content-Type", "text/event-stream"},
                                                          {"Cache-Control", "no-cache"}};
  if (chunked) fields.emplace_back("Transfer-Encoding", "chunked");
  if (!keepAlive) fields.emplace_back("Connection", "close");
  if (!co_await writeAll(conn, responseHead(200, "OK", fields))) co_return false;
  if (head.method == "HEAD") co_return keepAlive;

  uint64_t count =
      parseNumber(queryValue(head.query(), "count"), std::numeric_limits<uint64_t>::max());
  const std::string* lastId = head.field("Last-Event-ID");
  // A Last-Event-ID of 7 resumes at 8; an absent or unparsable one starts at 1.
  uint64_t next = (lastId ? parseNumber(*lastId, 0) : 0) + 1;
  asio::steady_timer timer(conn.socket.get_executor());
  for (uint64_t sent = 0; sent < count; ++sent, ++next) {
    if (sent > 0) {
      timer.expires_after(kInterval);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::string event =
        "id: " + std::to_string(next) + "\ndata: event " + std::to_string(next) + "\n\n";
    if (chunked) event = chunk(event);
    // A client that has gone away shows up here, as a failed write.
    if (!co_await writeAll(conn, event)) co_return false;
  }
  if (chunked && !co_await writeAll(conn, "0\r\n\r\n")) co_return false;
  co_return keepAlive;
}

}  // namespace demo
