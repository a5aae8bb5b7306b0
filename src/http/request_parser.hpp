// Request heads as pure functions over bytes: finding the end of a head within the size
// limit, parsing it into a Request, and the answers for requests the server refuses.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/request.hpp"

namespace kodaru::http {

// The request line and header section together, terminators included.
inline constexpr size_t kMaxRequestHeadBytes = 1048576 + 4096;

// Finds where a request head ends as its bytes arrive. Lines end in LF with an optional CR
// before it; empty lines before the request line are skipped (and counted).
class HeadScanner {
 public:
  enum class Status { kNeedMore, kComplete, kTooLarge };

  explicit HeadScanner(size_t limit = kMaxRequestHeadBytes) : limit_(limit) {}

  // `buf` holds every byte of this request received so far, from its first one; each call
  // resumes where the last one stopped.
  Status scan(std::string_view buf);

  // True while nothing but skipped empty lines has arrived.
  bool nothingYet(std::string_view buf) const { return buf.size() <= start_; }
  // The head proper, without the skipped empty lines; valid once complete.
  size_t headStart() const { return start_; }
  // Offset just past the head's final empty line; valid once complete.
  size_t headEnd() const { return end_; }
  void reset() { *this = HeadScanner(limit_); }

 private:
  size_t limit_;
  size_t start_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool started_ = false;
};

// Why the server answers a request itself instead of calling the handler.
enum class Refusal {
  kNone,
  kHeadTooLarge,                 // 431
  kBadRequest,                   // 400, the generic answer
  kMissingHost,                  // 400 "missing required Host header"
  kMalformedHost,                // 400 "malformed Host header"
  kInvalidHeaderName,            // 400 "invalid header name"
  kUnsupportedVersion,           // 505 "unsupported protocol version"
  kUnsupportedTransferEncoding,  // 501
};

// The exact bytes sent for a refusal; the connection is closed after them.
std::string_view refusalResponse(Refusal r);

struct ParsedHead {
  Refusal refusal = Refusal::kNone;
  // The request has a body and asks for "100-continue" (HTTP/1.1 only).
  bool expectContinue = false;
  // The request carries an expectation other than "100-continue": answered with 417.
  bool expectationFailed = false;
  // "PRI * HTTP/2.0": served, then the connection closes.
  bool http2Preface = false;
};

// Parses a complete head (request line through the empty line, as HeadScanner delimits it)
// into req: method, target, version, header (the Host field moves to req.host), framing
// (contentLength, chunked) and req.close. Never throws on bad input.
ParsedHead parseRequestHead(std::string_view head, Request& req);

// Bytes a Host field value may hold.
bool validHostHeader(std::string_view host);

}  // namespace kodaru::http
