// Response heads from the user's server: the end of the head found in pieces agrees with the
// whole, and an accepted head yields one unambiguous framing for the body.
#include <string>

#include "fuzz_check.hpp"
#include "http/response_parser.hpp"

using namespace kodaru::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kodaru::fuzz::Input in(data, size);
  uint8_t flags = in.byte();
  size_t step = 1 + in.byte() % 16;
  std::string_view bytes = in.rest();

  size_t scannedWhole = 0;
  size_t endWhole = findHeadEnd(bytes, scannedWhole);
  size_t scanned = 0;
  size_t end = 0;
  for (size_t n = 0; n < bytes.size() && end == 0;) {
    n = std::min(bytes.size(), n + step);
    end = findHeadEnd(bytes.substr(0, n), scanned);
    FUZZ_CHECK(scanned <= n);
  }
  FUZZ_CHECK(end == endWhole);
  if (end == 0) return 0;
  FUZZ_CHECK(end <= bytes.size());

  auto head = parseResponseHead(bytes.substr(0, end));
  if (!head) {
    FUZZ_CHECK(!head.error().text().empty());
    return 0;
  }
  FUZZ_CHECK(head->status >= 100 && head->status <= 999 && head->protoMajor == 1);
  FUZZ_CHECK(kodaru::fuzz::isLineSafe(head->reason));
  for (const auto& f : head->header) {
    for (const auto& v : f.values) FUZZ_CHECK(kodaru::fuzz::isLineSafe(v));
  }
  bool headRequest = flags & 1;
  auto framing = responseFraming(*head, headRequest);
  if (!framing) return 0;
  const Header& h = head->header;
  switch (framing->kind) {
    case BodyKind::kNone:
      FUZZ_CHECK(framing->length == 0);
      break;
    case BodyKind::kLength:
      FUZZ_CHECK(framing->length > 0 && framing->declared == framing->length);
      FUZZ_CHECK(h.values("Content-Length") && h.values("Content-Length")->size() == 1);
      FUZZ_CHECK(!h.has("Transfer-Encoding"));
      break;
    case BodyKind::kChunked:
      // The coding frames the body; no stale length travels on beside it.
      FUZZ_CHECK(!h.has("Content-Length") && framing->declared == -1);
      break;
    case BodyKind::kUntilClose:
      FUZZ_CHECK(framing->closeAfter && framing->declared == -1);
      FUZZ_CHECK(!h.has("Content-Length") && !h.has("Transfer-Encoding"));
      break;
  }
  bool noBody = head->interim() || head->status == 101 || head->status == 204 ||
                head->status == 304 || headRequest;
  if (noBody) FUZZ_CHECK(framing->kind == BodyKind::kNone);
  return 0;
}
