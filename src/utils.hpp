// Start-up helpers: a free loopback port for the user's server, the probe that tells when it
// accepts connections, and the route prefix that the front service strips from request paths.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kodaru {

// A TCP port on 127.0.0.1 that is free at this moment (nothing reserves it afterwards).
Result<int> findFreePort();

// Succeeds once a TCP connection to 127.0.0.1:port opens within timeout. Each attempt is
// bounded by min(time left, 200ms) and followed, when it fails, by a 50ms pause; the connection
// is closed at once, without data. A timeout of 0 or less makes no attempt.
boost::asio::awaitable<Error> waitForServer(int port, std::chrono::nanoseconds timeout);

// True when KODARU_SERVICE_ROUTE_PREFIX_STRIP, trimmed, is "1" or "true" in any letter case.
bool serviceRoutePrefixStripEnabled();

// A prefix in normal form: empty for none, else "/" followed by at least one byte and not
// ending in "/". Unicode white space around the value is trimmed.
std::string normalizeServiceRoutePrefix(std::string_view raw);

// The normalised KODARU_SERVICE_ROUTE_PREFIX when stripping is switched on, else empty.
std::string resolveServiceRoutePrefix();

// The path made absolute, with prefix removed from its start when it matches up to a "/" or
// the end. "*" passes unchanged.
std::string stripServiceRoutePrefix(std::string_view path, std::string_view prefix);

// Unicode White_Space trimmed from both ends of s; invalid UTF-8 counts as not white space.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace kodaru
