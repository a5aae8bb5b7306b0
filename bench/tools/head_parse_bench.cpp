// Request heads parsed whole, as the front server does for every request: finding the end of
// the head, then parsing it into a Request. Three heads: a tiny GET, a browser's GET with the
// usual fields, and one just under the head size limit. Time per iteration is time per head.
#include <benchmark/benchmark.h>

#include <string>

#include "http/request_parser.hpp"

namespace {

std::string tinyHead() {
  return "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
}

std::string browserHead() {
  return "GET /articles/2024/benchmarks?page=2&sort=recent HTTP/1.1\r\n"
         "Host: www.example.com\r\n"
         "Connection: keep-alive\r\n"
         "Cache-Control: max-age=0\r\n"
         "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"24\"\r\n"
         "sec-ch-ua-mobile: ?0\r\n"
         "sec-ch-ua-platform: \"Linux\"\r\n"
         "Upgrade-Insecure-Requests: 1\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
         "*/*;q=0.8\r\n"
         "Sec-Fetch-Site: same-origin\r\n"
         "Sec-Fetch-Mode: navigate\r\n"
         "Sec-Fetch-User: ?1\r\n"
         "Sec-Fetch-Dest: document\r\n"
         "Referer: https://www.example.com/articles/2024/\r\n"
         "Accept-Encoding: gzip, deflate, br\r\n"
         "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
         "Cookie: session=4f1c2a9e8b7d6c5a4f3e2d1c0b9a8f7e; theme=dark; consent=1\r\n"
         "\r\n";
}

// Many ordinary fields, up to a little under the limit.
std::string largeHead() {
  std::string head = "GET /large HTTP/1.1\r\nHost: example.com\r\n";
  const std::string value(100, 'v');
  for (int i = 0; head.size() + 200 < kodaru::http::kMaxRequestHeadBytes; ++i) {
    head += "X-Filler-" + std::to_string(i) + ": " + value + "\r\n";
  }
  return head + "\r\n";
}

void parseHead(benchmark::State& state, const std::string& head) {
  for (auto _ : state) {
    kodaru::http::HeadScanner scanner;
    if (scanner.scan(head) != kodaru::http::HeadScanner::Status::kComplete) {
      state.SkipWithError("head not complete");
      break;
    }
    kodaru::http::Request req;
    kodaru::http::ParsedHead parsed = kodaru::http::parseRequestHead(
        std::string_view(head).substr(scanner.headStart(),
                                      scanner.headEnd() - scanner.headStart()),
        req);
    if (parsed.refusal != kodaru::http::Refusal::kNone) {
      state.SkipWithError("head refused");
      break;
    }
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
  state.counters["head_bytes"] = static_cast<double>(head.size());
}

}  // namespace

BENCHMARK_CAPTURE(parseHead, tiny_get, tinyHead());
BENCHMARK_CAPTURE(parseHead, browser_get, browserHead());
BENCHMARK_CAPTURE(parseHead, near_limit, largeHead());

BENCHMARK_MAIN();
