// The chunked decoder: any split of the input decodes like the whole (same data, trailers and
// error), the data never exceeds the input, trailers stay within their limit, and data encoded
// by the rules decodes back.
#include <cstdio>
#include <string>

#include "fuzz_check.hpp"
#include "http/chunked.hpp"

using namespace kodaru::http;

namespace {

struct Outcome {
  std::string data;
  bool failed = false;
  std::string error;
  bool done = false;
  size_t consumed = 0;
  std::string trailer;
};

Outcome decodeAll(std::string_view bytes, size_t step, size_t maxData, size_t maxTrailer) {
  ChunkedDecoder d(maxTrailer);
  Outcome o;
  size_t fed = 0;  // bytes made available so far
  std::string pending;
  while (!o.failed && !d.done()) {
    if (pending.empty()) {
      if (fed == bytes.size()) break;
      size_t n = std::min(step, bytes.size() - fed);
      pending.assign(bytes.substr(fed, n));
      fed += n;
    }
    auto r = d.decode(pending, maxData);
    if (!r) {
      o.failed = true;
      o.error = r.error().text();
      break;
    }
    FUZZ_CHECK(r->consumed <= pending.size() && r->data.size() <= maxData);
    FUZZ_CHECK(r->consumed > 0 || d.done() || pending.empty());
    o.data.append(r->data);
    o.consumed += r->consumed;
    pending.erase(0, r->consumed);
  }
  o.done = d.done();
  if (o.done) {
    for (const auto& f : d.trailer()) {
      for (const auto& v : f.values) o.trailer += f.name + ":" + v + "\n";
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kodaru::fuzz::Input in(data, size);
  size_t step = 1 + in.byte() % 64;
  size_t maxData = 1 + in.byte() * 17;
  size_t maxTrailer = in.byte() % 2 ? 16 + in.byte() : ChunkedDecoder::kDefaultMaxTrailerBytes;
  std::string_view bytes = in.rest();

  Outcome whole = decodeAll(bytes, bytes.size() + 1, SIZE_MAX, maxTrailer);
  Outcome split = decodeAll(bytes, step, maxData, maxTrailer);
  FUZZ_CHECK(whole.failed == split.failed && whole.done == split.done);
  FUZZ_CHECK(whole.error == split.error);
  FUZZ_CHECK(whole.data == split.data);
  FUZZ_CHECK(whole.trailer == split.trailer);
  if (whole.done) FUZZ_CHECK(whole.consumed == split.consumed);
  FUZZ_CHECK(whole.data.size() <= bytes.size());
  FUZZ_CHECK(whole.trailer.size() <= maxTrailer);

  // Round trip: the input as body data, cut into chunks of sizes taken from its own bytes.
  std::string encoded;
  std::string_view rest = bytes;
  size_t cut = 1 + (bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]));
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, cut);
    char sizeLine[32];
    std::snprintf(sizeLine, sizeof sizeLine, "%zx;ext=1\r\n", piece.size());
    encoded += sizeLine;
    encoded.append(piece);
    encoded += "\r\n";
    rest.remove_prefix(piece.size());
  }
  encoded += "0\r\nX-Check: 1\r\n\r\n";
  Outcome back = decodeAll(encoded, step, maxData, ChunkedDecoder::kDefaultMaxTrailerBytes);
  FUZZ_CHECK(back.done && !back.failed && back.data == bytes);
  FUZZ_CHECK(back.trailer == "X-Check:1\n");
  return 0;
}
