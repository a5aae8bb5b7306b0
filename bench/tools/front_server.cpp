// The launcher's front HTTP server alone, with a handler that answers every request with the
// same 12 bytes: what serving costs with no forwarding behind it.
//
// Usage: bench-front-server ADDRESS (e.g. 127.0.0.1:3000); workers follow the CPU affinity.
#include <cstdio>
#include <string_view>

#include "http/server.hpp"

namespace {

class HelloHandler final : public kodaru::http::Handler {
 public:
  kodaru::http::awaitable<kodaru::http::HandlerResult> serve(kodaru::http::ResponseWriter& w,
                                                             kodaru::http::Request&) override {
    static constexpr std::string_view kBody = "hello world\n";
    co_await w.write(kBody);
    co_return kodaru::http::HandlerResult::kReturned;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
    return 2;
  }
  HelloHandler handler;
  kodaru::http::Server server(argv[1], handler);
  kodaru::Error e = server.serve();
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 1;
}
