// The demo server's HTTP/1.1 basics: a connection with its read buffer, the request head,
// field lookups and response heads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace demo {

// A client connection and the bytes read from it but not used yet; the buffer outlives each
// request, so pipelined requests and frames sent right behind a handshake are kept.
struct Connection {
  boost::asio::ip::tcp::socket socket;
  std::string buffer;
};

// Appends what the socket has to the buffer; false at end of stream or on an error.
boost::asio::awaitable<bool> readMore(Connection& conn);

// Moves exactly n bytes from the connection into out; false when the stream ends first.
boost::asio::awaitable<bool> readExactly(Connection& conn, size_t n, std::string& out);

// Writes every byte; false on an error (the client went away).
boost::asio::awaitable<bool> writeAll(Connection& conn, std::string_view data);

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> fields;

  std::string_view path() const;
  std::string_view query() const;
  // The first value of a field, nullptr when absent; names match in any letter case.
  const std::string* field(std::string_view name) const;
  bool http10() const { return version == "HTTP/1.0"; }
  bool keepAlive() const;
};

// Parses the head without its closing blank line; false when it is malformed.
bool parseHead(std::string_view text, RequestHead& head);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when the comma-separated list holds token in any letter case ("keep-alive, Upgrade").
bool hasToken(std::string_view list, std::string_view token);

// The value of name in a query string such as "count=3&x=1", empty when absent.
std::string_view queryValue(std::string_view query, std::string_view name);

std::string htmlEscape(std::string_view s);

// A status line and the given fields, ending with the blank line.
std::string responseHead(int status, std::string_view reason,
                         const std::vector<std::pair<std::string, std::string>>& fields);

// A whole response with a Content-Length body, which a HEAD request does not get.
std::string response(const RequestHead& request, int status, std::string_view reason,
                     std::string_view type, std::string_view body, bool keepAlive);

}  // namespace demo
