// Switched protocols and tunnels: the checks on a 101 answer, the take-over of the client
// connection, the head written as the upstream server sent it, and the two-way relay of raw
// bytes.
#pragma once

#include <chrono>
#include <string>

#include "http/io.hpp"
#include "http/request.hpp"
#include "http/response_parser.hpp"
#include "http/response_writer.hpp"
#include "http/transport.hpp"

namespace kodaru::http {

// Handles a final response with status 101 to request `in`, which asked for requestedType
// ("" for none). Returns when the relay has ended or an error answer has been given. The
// upstream connection is never pooled.
awaitable<void> serveUpgrade(ResponseWriter& w, Request& in, std::string requestedType,
                             UpstreamResponse& res);

// Handles a 2xx answer to a CONNECT request: from the end of its head on, the connection is a
// tunnel, relayed both ways as a switched protocol is. The head goes to the client as the
// upstream server sent it, without hop-by-hop and framing fields (the tunnel has no body).
// Returns when the relay has ended or an error answer has been given. The upstream connection
// is never pooled.
awaitable<void> serveTunnel(ResponseWriter& w, Request& in, UpstreamResponse& res);

// The 101 head as it goes to the client: the upstream server's version, code and reason,
// "Content-Length: 0" for POST, PUT and PATCH, then the header set's fields (framing fields
// left out) in ascending byte order of name, one line per value.
std::string switchingHead(const ResponseHead& head, const Header& fields, std::string_view method);

// How long the client's socket may linger after a relay that the client did not end: until
// `quiet` passes without input from the client, at most `limit` after the relay's end.
struct LingerTimes {
  std::chrono::milliseconds quiet{500};
  std::chrono::milliseconds limit{30000};
};

// Copies bytes both ways until either side ends, then closes the upstream connection. The
// prefixes (bytes already read from each side) are delivered first. The client's socket is
// closed at once when the client ended the relay (an end of stream or an error on its side) or
// `cancel` has fired; otherwise the connection moves out of `client` (left closed) into a task
// of its own on the same executor, which sends everything queued and the end, throws away what
// the client still sends and closes the socket when the client ends, after `linger.quiet`
// without input from it, or `linger.limit` after the relay's end. Closing a socket with input
// unread would reset the connection and drop what the client has not yet taken of the bytes
// sent to it.
awaitable<void> relayConnections(tcp::socket& client, std::string clientPrefix,
                                 tcp::socket& upstream, std::string upstreamPrefix,
                                 const Cancellation* cancel = nullptr, LingerTimes linger = {});

}  // namespace kodaru::http
