// The head of a request as it goes to an upstream server.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/header.hpp"
#include "http/request.hpp"

namespace kodaru::http {

struct RequestHeadOptions {
  bool addGzip = false;   // append "Accept-Encoding: gzip"
  bool viaProxy = false;  // absolute-form target for a proxy
  std::string proxyAuth;  // "user:password" for "Proxy-Authorization: Basic", or ""
};

// True when the request carries body bytes (a declared length above 0, or undeclared).
inline bool requestHasBody(const Request& r) {
  return r.body != nullptr && r.contentLength != 0;
}

// The request target: the escaped path ("/" when empty), then "?" and the raw query when
// that is non-empty.
std::string requestTarget(const Url& url);

// Request line, Host, User-Agent (only when non-empty), framing ("Content-Length",
// "Transfer-Encoding: chunked", or "Content-Length: 0" for POST, PUT and PATCH without a body),
// the other fields in ascending byte order of name with one line per value, then
// "Accept-Encoding: gzip" when asked, and the empty line. Fails on a host that IDNA cannot
// convert and on field names or values that cannot go on the wire.
Result<std::string> serializeRequestHead(const Request& r, const RequestHeadOptions& opts);
// The same written into `out` (replacing what it held, using the room it has). On failure
// `out` holds nothing of use.
Error serializeRequestHeadInto(std::string& out, const Request& r,
                               const RequestHeadOptions& opts);

// Trailer lines after the last chunk of a chunked body, without the final empty line.
// Fields that may not be trailers and fields that cannot go on the wire are left out.
std::string serializeTrailer(const Header& trailer);

// True when the value can go on the wire: no control bytes but HT.
bool validFieldValue(std::string_view v);

}  // namespace kodaru::http
