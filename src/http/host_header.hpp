// The Host line of an outgoing request: IDNA conversion of a non-ASCII host, validation,
// and removal of an IPv6 zone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kodaru::http {

// "bücher.example:8080" -> "xn--bcher-kva.example:8080"; ASCII input comes back unchanged.
Result<std::string> punycodeHostPort(std::string_view hostport);

// "[fe80::1%25eth0]:80" -> "[fe80::1]:80"; anything else unchanged.
std::string removeZone(std::string_view host);

// The Host value to send: converted; replaced by "" when not valid (an error instead when
// the request goes to a proxy, which could do nothing useful with an empty Host).
Result<std::string> outgoingHost(std::string_view host, bool viaProxy);

// What outgoingHost gives for the common host (valid ASCII, no brackets), which is the host
// itself: true and `out` viewing `host`. False for any other host, which outgoingHost settles.
bool plainOutgoingHost(std::string_view host, std::string_view& out);

}  // namespace kodaru::http
