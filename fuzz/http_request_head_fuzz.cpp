// libFuzzer target: request heads. The head found and parsed from the whole input must equal
// the one found when the input arrives in two pieces, and nothing may crash.
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//   fuzz/http_request_head_fuzz.cpp src/http/{request_parser,field_line,header,url}.cpp
//   src/base/{error,format,utf8}.cpp
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_parser.hpp"

namespace {

using kodaru::http::HeadScanner;

std::string outcome(std::string_view in, size_t cut) {
  HeadScanner scanner;
  HeadScanner::Status st = scanner.scan(in.substr(0, cut));
  if (st == HeadScanner::Status::kNeedMore) st = scanner.scan(in);
  if (st == HeadScanner::Status::kNeedMore) return "more";
  if (st == HeadScanner::Status::kTooLarge) return "large";
  kodaru::http::Request req;
  std::string_view head = in.substr(scanner.headStart(), scanner.headEnd() - scanner.headStart());
  kodaru::http::ParsedHead p = kodaru::http::parseRequestHead(head, req);
  std::string s =
      std::to_string(scanner.headEnd()) + " " + std::to_string(static_cast<int>(p.refusal));
  if (p.refusal == kodaru::http::Refusal::kNone) {
    s += " " + req.method + " " + req.requestUri + " " + req.url.path + " " + req.host + " " +
         std::to_string(req.contentLength) + (req.chunked ? "c" : "") + (req.close ? "x" : "");
    for (const auto& f : req.header) {
      for (const auto& v : f.values) s += "|" + f.name + ":" + v;
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % size;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (cut > in.size()) cut = in.size();
  if (outcome(in, in.size()) != outcome(in, cut)) std::abort();
  return 0;
}
