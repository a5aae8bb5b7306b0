// The forwarder of the front service: the forwarding engine pointed at the user's server,
// with directUpstreamRequest as its request rewrite.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "http/request.hpp"
#include "http/reverse_proxy.hpp"
#include "http/transport.hpp"
#include "http/url.hpp"

namespace kodaru {

// Points the outgoing copy of a request at the target: its scheme and authority, the path
// with one "/" in front when it lacks one (the raw path likewise, when there is one), the
// query unchanged, and the first "X-Forwarded-Host" value as the host when it is non-empty.
void directUpstreamRequest(const http::Url& target, http::Request& out);

// The forwarder for the user's server on the loopback port, built from
// "http://127.0.0.1:<port>" and sending through the process-wide upstream pool unless told
// otherwise.
Result<std::unique_ptr<http::ReverseProxy>> newForwarder(
    int port, http::Transport& transport = http::defaultTransport());

}  // namespace kodaru
