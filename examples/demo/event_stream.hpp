// The demo's event stream: numbered server-sent events, one about every 500 ms.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http_message.hpp"

namespace demo {

// Streams events to the client: chunked for HTTP/1.1, delimited by the close for HTTP/1.0.
// Numbering goes on after a reconnecting client's Last-Event-ID. "?count=N" ends the stream
// after N events. Returns whether the connection can serve another request.
boost::asio::awaitable<bool> serveEvents(Connection& conn, const RequestHead& head);

}  // namespace demo
