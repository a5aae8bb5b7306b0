// Response heads from the user's server: the end of the head found in pieces agrees with the
// whole, both parsing paths agree, and an accepted head yields one unambiguous body framing.
#include <string>

#include "fuzz_check.hpp"
#include "http/response_parser.hpp"

using namespace kodaru::http;

namespace {

// A blank folded line after a first field changes no value but sends the head down the
// line-by-line path: both paths give the same fields in the same order, or the same error.
void checkBothPathsAgree(std::string_view head) {
  size_t nl = head.find('\n');
  if (nl == std::string_view::npos) return;
  std::string status(head.substr(0, nl + 1));
  std::string_view rest = head.substr(nl + 1);
  auto quick = parseResponseHead(status + "Zz: z\r\n" + std::string(rest));
  auto general = parseResponseHead(status + "Zz: z\r\n \r\n" + std::string(rest));
  FUZZ_CHECK(quick.ok() == general.ok());
  if (!quick.ok()) {
    FUZZ_CHECK(quick.error().text() == general.error().text());
    return;
  }
  FUZZ_CHECK(quick->status == general->status && quick->reason == general->reason);
  FUZZ_CHECK(quick->header.size() == general->header.size());
  auto a = quick->header.begin();
  for (auto b = general->header.begin(); b != general->header.end(); ++a, ++b) {
    FUZZ_CHECK(a->name == b->name && a->values == b->values);
  }
}

}  // namespace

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
  checkBothPathsAgree(bytes.substr(0, end));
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
