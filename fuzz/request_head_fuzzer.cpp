// Request heads from clients: the head scanner fed in pieces must agree with one fed whole,
// and a head the parser accepts must leave exactly one framing for the body.
#include <string>

#include "fuzz_check.hpp"
#include "http/request_parser.hpp"

using namespace kodaru::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kodaru::fuzz::Input in(data, size);
  // A small limit lets the fuzzer reach the size checks without megabytes of input.
  size_t limit = in.byte() % 2 ? 64 + in.byte() : kMaxRequestHeadBytes;
  size_t step = 1 + in.byte() % 16;
  std::string_view bytes = in.rest();

  HeadScanner whole(limit);
  HeadScanner::Status all = whole.scan(bytes);
  HeadScanner pieces(limit);
  HeadScanner::Status last = HeadScanner::Status::kNeedMore;
  for (size_t n = 0; n < bytes.size() && last == HeadScanner::Status::kNeedMore;) {
    n = std::min(bytes.size(), n + step);
    last = pieces.scan(bytes.substr(0, n));
  }
  if (!bytes.empty()) FUZZ_CHECK(last == all);
  if (all != HeadScanner::Status::kComplete) return 0;
  FUZZ_CHECK(whole.headEnd() == pieces.headEnd() && whole.headStart() == pieces.headStart());
  FUZZ_CHECK(whole.headEnd() <= limit && whole.headStart() < whole.headEnd());

  std::string_view head = bytes.substr(whole.headStart(), whole.headEnd() - whole.headStart());
  Request req;
  ParsedHead parsed = parseRequestHead(head, req);
  if (parsed.refusal != Refusal::kNone) {
    FUZZ_CHECK(!refusalResponse(parsed.refusal).empty());
    return 0;
  }
  // One framing only: chunked leaves no length and no coding field behind, a length is
  // never negative, and nothing else can frame the body.
  if (req.chunked) {
    FUZZ_CHECK(req.contentLength == -1);
    FUZZ_CHECK(!req.header.has("Content-Length") && !req.header.has("Transfer-Encoding"));
  } else {
    FUZZ_CHECK(req.contentLength >= 0);
    if (const auto* cl = req.header.values("Content-Length")) FUZZ_CHECK(cl->size() == 1);
    if (req.protoMinor >= 1) FUZZ_CHECK(!req.header.has("Transfer-Encoding"));
  }
  FUZZ_CHECK(!req.header.has("Host"));
  FUZZ_CHECK(validHostHeader(req.host) || !req.url.host.empty());
  FUZZ_CHECK(!req.method.empty() && kodaru::fuzz::isLineSafe(req.requestUri));
  for (const auto& f : req.header) {
    FUZZ_CHECK(!f.name.empty() && f.name == canonicalHeaderKey(f.name));
    for (const auto& v : f.values) {
      FUZZ_CHECK(kodaru::fuzz::isLineSafe(v));
      FUZZ_CHECK(v.empty() || (v.front() != ' ' && v.back() != ' '));
    }
  }
  return 0;
}
