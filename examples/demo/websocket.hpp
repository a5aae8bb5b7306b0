// The demo's WebSocket echo endpoint: the opening handshake, then every text and binary message
// sent back unchanged, with ping/pong and the closing handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http_message.hpp"

namespace demo {

std::string sha1(std::string_view data);  // the 20-byte digest
std::string base64(std::string_view data);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string webSocketAccept(std::string_view key);

// True when the bytes are well-formed UTF-8 (text messages must be).
bool validUtf8(std::string_view s);

// Answers the handshake of head and, when it succeeds, echoes messages until either side
// closes. The connection is not used for HTTP afterwards.
boost::asio::awaitable<void> serveWebSocket(Connection& conn, const RequestHead& head);

}  // namespace demo
