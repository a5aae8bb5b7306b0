// The front service: what the launcher does with each request the front server passes on
// (the health ping, the host's invocation context, internal headers, the route prefix), and
// serving on 127.0.0.1:3000 for the rest of the process's life.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "completion.hpp"
#include "http/handler.hpp"
#include "http/header.hpp"

namespace kodaru {

inline constexpr int kFrontPort = 3000;
inline constexpr std::string_view kPingPath = "/_kodaru/ping";
// Both in canonical form, so lookups may skip the check for it.
inline constexpr std::string_view kInvocationHeader = "X-Kodaru-Internal-Invocation-Id";
inline constexpr std::string_view kRequestNumberHeader = "X-Kodaru-Internal-Request-Id";
inline constexpr std::string_view kInternalHeaderPrefix = "x-kodaru-internal-";

// The request number from the first value of the request-number header: decimal digits only;
// anything else gives 0, a value past the 64-bit range gives the maximum.
uint64_t parseRequestNumber(std::string_view value);

// True for names that, with A-Z lowered, begin with "x-kodaru-internal-".
bool isInternalHeaderName(std::string_view name);

// Removes every internal header entry with all its values.
void removeInternalHeaders(http::Header& header);

// The end callback of one forwarded request: one "end" message to the host, when a host
// channel is connected and the invocation identity is not empty.
EndCallback reportRequestEnd(std::string invocationId, uint64_t requestNumber);

// The front server's only handler: answers the ping, takes the host's invocation context,
// removes the internal headers and the route prefix, and forwards the rest.
class FrontHandler final : public http::Handler {
 public:
  FrontHandler(std::string routePrefix, http::Handler& forwarder)
      : routePrefix_(std::move(routePrefix)), forwarder_(forwarder) {}
  awaitable<http::HandlerResult> serve(http::ResponseWriter& w, http::Request& r) override {
    return handleRequest(w, r);
  }
  awaitable<http::HandlerResult> handleRequest(http::ResponseWriter& w, http::Request& r);

 private:
  const std::string routePrefix_;
  http::Handler& forwarder_;
};

}  // namespace kodaru
