// Content-Type of a response body from its first bytes, by the WHATWG MIME sniffing rules for
// a resource of unknown type (scriptable types included).
#pragma once

#include <cstddef>
#include <string_view>

namespace kodaru::http {

// The bytes the rules look at, at most ("resource header").
inline constexpr size_t kSniffLength = 1445;

// A media type for the Content-Type field; text types carry their charset.
std::string_view detectContentType(std::string_view data);

}  // namespace kodaru::http
