// The forwarding engine: a handler that sends a copy of each request to an upstream server
// and relays the answer: interim responses, the final response with its body and trailers,
// the error answer, and switched protocols (upgrade.hpp).
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "http/handler.hpp"
#include "http/transport.hpp"

namespace kodaru::http {

// Points the outgoing copy of a request at the upstream server; the engine's one hook.
using Director = std::function<void(Request&)>;

class ReverseProxy final : public Handler {
 public:
  explicit ReverseProxy(Director director, Transport& transport = defaultTransport())
      : director_(std::move(director)), transport_(transport) {}

  // Returns once the exchange is over: response relayed, error answered, or switched
  // connection closed. Aborts the request (kAborted) when relaying the response body fails
  // midway.
  awaitable<HandlerResult> serve(ResponseWriter& w, Request& r) override;

 private:
  Director director_;
  Transport& transport_;
};

// The header rules applied to the outgoing copy `out` of `in` after the director ran: the
// upgrade type check, hop-by-hop removal, "Te: trailers", the upgrade fields, X-Forwarded-For
// and the empty User-Agent. Returns the requested upgrade type ("" for none).
Result<std::string> prepareOutgoingHeader(const Request& in, Request& out);

// "host:port" and "[v6]:port" split like a network address; nullopt when that fails.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr);

}  // namespace kodaru::http
