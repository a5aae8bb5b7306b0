// The front service: what the launcher does with each request the front server passes on
// (the health ping, the host's invocation context, internal headers, the route prefix), and
// serving on 127.0.0.1:3000 for the rest of the process's life.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/header.hpp"

namespace kodaru {

inline constexpr int kFrontPort = 3000;
inline constexpr std::string_view kPingPath = "/_kodaru/ping";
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

}  // namespace kodaru
