// The front server in-process: exact bytes of its answers, framing, persistence, interim
// responses, trailers, abort and take-over.
#include <gtest/gtest.h>

#include "http_test_support.hpp"

namespace kodaru::http::testing {
namespace {

awaitable<void> writeString(ResponseWriter& w, std::string_view s) {
  co_await w.write(std::span<const char>(s.data(), s.size()));
}

TEST(FrontServer, SmallBodyGetsContentLength) {
  TestServer srv([](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
    co_await writeString(w, "OK");
    co_return HandlerResult::kReturned;
  });
  Client c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string want =
      "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nOK";
  EXPECT_EQ(readResponse(c, want), want);
}

}  // namespace
}  // namespace kodaru::http::testing
