// Response heads from an upstream server: finding the end of a head in received bytes,
// parsing it, and deciding how the body that follows is delimited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/header.hpp"

namespace kodaru::http {

inline constexpr size_t kMaxResponseHeadBytes = 10485760;

struct ResponseHead {
  int protoMajor = 1;
  int protoMinor = 1;
  int status = 0;
  std::string reason;
  Header header;

  // 1xx other than 101: more responses follow.
  bool interim() const { return status >= 100 && status < 200 && status != 101; }
};

// The length of the head at the start of buf, through the empty line that ends it, or 0 while
// it is incomplete. `scanned` keeps the progress between calls on a growing buffer (start at 0),
// so each byte is looked at about once.
size_t findHeadEnd(std::string_view buf, size_t& scanned);

// Parses a complete head as delimited by findHeadEnd. Lines may end in CRLF or LF; folded
// continuation lines are joined with a space.
Result<ResponseHead> parseResponseHead(std::string_view head);

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };

struct BodyFraming {
  BodyKind kind = BodyKind::kNone;
  int64_t length = 0;       // kLength: the byte count
  int64_t declared = -1;    // the length as the response declares it; -1 when undeclared
  bool closeAfter = false;  // the connection cannot carry another exchange
  Header trailer;           // names announced by "Trailer" on a chunked body, no values
};

// How the body after this head is delimited. Normalises the head on the way: a
// "Content-Length" beside chunked coding is dropped, repeated equal lengths become one.
// Fails on conflicting or malformed lengths, codings other than chunked and forbidden
// trailer names.
Result<BodyFraming> responseFraming(ResponseHead& head, bool headRequest);

}  // namespace kodaru::http
