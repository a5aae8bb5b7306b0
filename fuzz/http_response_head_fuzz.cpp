// libFuzzer target: upstream response heads. The end of the head must be found at the same
// place whether the input arrives whole or in two pieces; parsing and framing must return a
// head or an error for anything, never crash.
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//   fuzz/http_response_head_fuzz.cpp src/http/{response_parser,field_rules,header}.cpp
//   src/base/{error,format,utf8}.cpp
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/response_parser.hpp"

namespace {

size_t headEnd(std::string_view in, size_t cut) {
  size_t scanned = 0;
  size_t end = kodaru::http::findHeadEnd(in.substr(0, cut), scanned);
  if (end == 0) end = kodaru::http::findHeadEnd(in, scanned);
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t cut = data[0] % size;
  bool headRequest = data[1] & 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (cut > in.size()) cut = in.size();
  size_t end = headEnd(in, in.size());
  if (end != headEnd(in, cut)) std::abort();
  if (end == 0) return 0;
  auto head = kodaru::http::parseResponseHead(in.substr(0, end));
  if (!head) return 0;
  if (head->status < 100 || head->status > 999) std::abort();
  auto framing = kodaru::http::responseFraming(*head, headRequest);
  if (framing && framing->kind == kodaru::http::BodyKind::kLength && framing->length <= 0) {
    std::abort();
  }
  return 0;
}
