// Switched protocols: the checks on a 101 answer, the take-over of the client connection, the
// 101 head written as the upstream server sent it, and the two-way relay of raw bytes.
#pragma once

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

// The 101 head as it goes to the client: the upstream server's version, code and reason,
// "Content-Length: 0" for POST, PUT and PATCH, then the header set's fields (framing fields
// left out) in ascending byte order of name, one line per value.
std::string switchingHead(const ResponseHead& head, const Header& fields, std::string_view method);

// Copies bytes both ways until either side ends, then closes both connections. The prefixes
// (bytes already read from each side) are delivered first.
awaitable<void> relayConnections(tcp::socket& client, std::string clientPrefix,
                                 tcp::socket& upstream, std::string upstreamPrefix);

}  // namespace kodaru::http
