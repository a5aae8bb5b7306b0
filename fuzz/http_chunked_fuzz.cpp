// libFuzzer target: the chunked decoder. Decoding the input whole and byte by byte must give
// the same body, trailers and verdict, and nothing may crash.
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//   fuzz/http_chunked_fuzz.cpp src/http/{chunked,field_line,header}.cpp src/base/error.cpp
//   src/base/format.cpp src/base/utf8.cpp
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked.hpp"

namespace {

std::string decode(std::string_view in, size_t step) {
  kodaru::http::ChunkedDecoder d(4096);
  std::string out;
  size_t pos = 0;
  while (pos < in.size() && !d.done()) {
    std::string_view piece = in.substr(pos, step);
    while (!piece.empty() && !d.done()) {
      auto r = d.decode(piece, 7);
      if (!r) return "error: " + r.error().text();
      out.append(r->data);
      if (r->consumed == 0) break;
      piece.remove_prefix(r->consumed);
      pos += r->consumed;
    }
    if (!piece.empty() && !d.done()) std::abort();  // input left unconsumed mid-stream
  }
  out += d.done() ? " done" : " more";
  for (const auto& f : d.trailer()) {
    for (const auto& v : f.values) out += "|" + f.name + ":" + v;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (decode(in, in.size() + 1) != decode(in, 1)) std::abort();
  return 0;
}
