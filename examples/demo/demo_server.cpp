// Demo user server: a small HTTP/1.1 server on 127.0.0.1:$PORT that serves one HTML page at
// "/" showing the request it received, with keep-alive and Content-Length framing.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kMaxHead = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> fields;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const std::string* field(const RequestHead& head, std::string_view name) {
  for (const auto& [k, v] : head.fields) {
    if (equalsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

// Parses the head (without its closing blank line); false when it is malformed.
bool parseHead(std::string_view text, RequestHead& head) {
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return false;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  if (head.method.empty() || head.target.empty() ||
      (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")) {
    return false;
  }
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

std::string page(const RequestHead& head, unsigned long long served) {
  std::string rows;
  for (const auto& [k, v] : head.fields) {
    rows += "<tr><td>" + htmlEscape(k) + "</td><td>" + htmlEscape(v) + "</td></tr>\n";
  }
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Demo server</title>"
         "<style>body{font-family:sans-serif;margin:2em}td{padding:0 1em 0 0}</style></head>\n"
         "<body><h1>Hello from the demo server</h1>\n<p>" +
         htmlEscape(head.method) + " " + htmlEscape(head.target) + " " + head.version +
         " &mdash; request " + std::to_string(served) + " on this process</p>\n<table>\n" + rows +
         "</table>\n</body></html>\n";
}

std::string response(int status, std::string_view reason, std::string_view type,
                     const std::string& body, bool headOnly, bool keepAlive, bool http10 = false) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";  // a 1.0 client closes otherwise
  }
  out += "\r\n";
  if (!headOnly) out += body;
  return out;
}

unsigned long long requestsServed = 0;

asio::awaitable<void> serveConnection(tcp::socket socket) {
  std::string buf;  // kept across requests: pipelined bytes stay here
  char chunk[8192];
  while (true) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        std::string out = response(431, "Request Header Fields Too Large", "text/plain",
                                   "request head too large\n", false, false);
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // the client went away or closed between requests
      buf.append(chunk, n);
    }
    RequestHead head;
    bool ok = parseHead(std::string_view(buf).substr(0, end), head);
    buf.erase(0, end + 4);

    // Requests with a body of unknown length are refused rather than misread.
    const std::string* te = field(head, "Transfer-Encoding");
    if (!ok || te) {
      std::string out =
          ok ? response(501, "Not Implemented", "text/plain",
                        "chunked request bodies are not supported\n", false, false)
             : response(400, "Bad Request", "text/plain", "bad request\n", false, false);
      co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    unsigned long long bodyLen = 0;
    if (const std::string* cl = field(head, "Content-Length")) {
      auto r = std::from_chars(cl->data(), cl->data() + cl->size(), bodyLen);
      if (r.ec != std::errc() || r.ptr != cl->data() + cl->size()) {
        std::string out =
            response(400, "Bad Request", "text/plain", "bad content length\n", false, false);
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
    // The body is not used; skip it so the next request starts where it should.
    while (bodyLen > 0) {
      if (buf.empty()) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buf.append(chunk, n);
      }
      size_t take = static_cast<size_t>(std::min<unsigned long long>(bodyLen, buf.size()));
      buf.erase(0, take);
      bodyLen -= take;
    }

    const std::string* conn = field(head, "Connection");
    bool keepAlive = head.version == "HTTP/1.1" ? !(conn && equalsIgnoreCase(*conn, "close"))
                                                : (conn && equalsIgnoreCase(*conn, "keep-alive"));
    bool headOnly = head.method == "HEAD";
    bool http10 = head.version == "HTTP/1.0";
    std::string out;
    std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
    if (path != "/") {
      out = response(404, "Not Found", "text/plain; charset=utf-8", "not found\n", headOnly,
                     keepAlive, http10);
    } else if (head.method != "GET" && !headOnly) {
      out = response(405, "Method Not Allowed", "text/plain; charset=utf-8", "only GET and HEAD\n",
                     false, keepAlive, http10);
    } else {
      out = response(200, "OK", "text/html; charset=utf-8", page(head, ++requestsServed), headOnly,
                     keepAlive, http10);
    }
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (ec || !keepAlive) co_return;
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
