// The demo server's HTTP/1.1 basics: reading and writing on a connection, parsing the request
// head, building responses.
#include "http_message.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace demo {

namespace asio = boost::asio;

// Moves bytes between a socket and strings, splits a request head into its parts and builds
// response text. Incoming bytes are appended to conn.buffer and consumed from its front, so
// whatever follows the current request stays there for the next read. Socket errors come back as
// false rather than as exceptions, because as_tuple delivers the error code as a value. Field
// names and list tokens are compared without regard to ASCII case, query names exactly.
asio::awaitable<bool> readMore(Connection& conn) {
  char chunk[16384];
  auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(chunk),
                                                      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  conn.buffer.append(chunk, n);
  co_return true;
}

// Uses buffered bytes before it touches the socket: with 10 bytes buffered and n = 4, nothing is
// read and 6 stay behind. On false, out keeps the part that did arrive, already removed from the
// buffer.
asio::awaitable<bool> readExactly(Connection& conn, size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    if (conn.buffer.empty() && !co_await readMore(conn)) co_return false;
    size_t take = std::min(n - out.size(), conn.buffer.size());
    out.append(conn.buffer, 0, take);
    conn.buffer.erase(0, take);
  }
  co_return true;
}

asio::awaitable<bool> writeAll(Connection& conn, std::string_view data) {
  // The buffer only refers to data, so the caller's storage must stay alive until the await
  // finishes.
  auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Comparing the sizes first keeps std::equal from reading past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // With no comma left, substr(0, npos) takes the whole rest, so the last item is checked before
    // the loop ends.
    if (equalsIgnoreCase(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The first match wins, so "count=3&count=5" gives "3". The result is a view into query, returned
// without percent-decoding, and a bare "count" looks the same as a missing one.
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// The view points into target, so it must not outlive this head or a change to target.
std::string_view RequestHead::path() const {
  return std::string_view(target).substr(0, target.find('?'));
}

std::string_view RequestHead::query() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

const std::string* RequestHead::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (equalsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

bool RequestHead::keepAlive() const {
  const std::string* conn = field("Connection");
  // The default depends on the version: 1.0 closes unless asked to stay open, 1.1 stays open
  // unless asked to close.
  if (http10()) return conn && hasToken(*conn, "keep-alive");
  return !(conn && hasToken(*conn, "close"));
}

bool parseHead(std::string_view text, RequestHead& head) {
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // In "GET / HTTP/1.1" the spaces are at 3 and 5, which leaves a target of length 1. A single
  // space, or none, means a part is missing.
  if (sp1 == std::string_view::npos || sp1 == sp2) return false;
  // Stored before the remaining checks, so an error response to a rejected head can still see that
  // the method was HEAD.
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  if (head.method.empty() || head.target.empty() ||
      (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")) {
    return false;
  }
  // The last line has no CRLF after it, so eol becomes npos there and ends the loop once that line
  // is stored.
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    line = text.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    head.fields.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the ampersands added here are not escaped again.
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string responseHead(int status, std::string_view reason,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

std::string response(const RequestHead& request, int status, std::string_view reason,
                     std::string_view type, std::string_view body, bool keepAlive) {
  std::vector<std::pair<std::string, std::string>> fields{
      {"Content-Type", std::string(type)}, {"Content-Length", std::to_string(body.size())}};
  if (!keepAlive) {
    fields.emplace_back("Connection", "close");
  } else if (request.http10()) {
    fields.emplace_back("Connection", "keep-alive");  // a 1.0 client closes otherwise
  }
  std::string out = responseHead(status, reason, fields);
  // Content-Length still gives the full body size for HEAD; only the body itself is left out.
  if (request.method != "HEAD") out += body;
  return out;
}

}  // namespace demo
