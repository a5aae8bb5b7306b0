// The end callback of a forwarded request: once after the handler returns, at the end of a
// 101 head when the connection is taken over, never for an aborted request.
#include "completion.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <string>
#include <vector>

#include "support/time_scale.hpp"

namespace kodaru {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A server-side writer that offers a take-over of a real loopback connection.
class FakeServerWriter final : public http::ResponseWriter, public http::Hijacker {
 public:
  explicit FakeServerWriter(tcp::socket socket) : socket_(std::move(socket)) {}
  http::Header& header() override { return header_; }
  awaitable<http::IoResult> write(std::span<const char> d) override {
    co_return http::IoResult{d.size(), {}};
  }
  awaitable<void> writeHeader(int, std::source_location) override { co_return; }
  awaitable<Result<http::Hijacked>> hijack() override {
    if (hijacked_) co_return Error("http: connection has been hijacked");
    hijacked_ = true;
    http::Hijacked h;
    h.socket = std::make_unique<tcp::socket>(std::move(socket_));
    h.readBuffer = "early";
    auto raw = std::make_unique<http::SocketWriter>(*h.socket);
    auto buf = std::make_unique<http::BufferedWriter>(*raw, 4096);
    h.writer = buf.get();
    h.writers.push_back(std::move(raw));
    h.writers.push_back(std::move(buf));
    co_return h;
  }

 private:
  http::Header header_;
  tcp::socket socket_;
  bool hijacked_ = false;
};

// Which way the test handler behaves.
using Script = std::function<awaitable<http::HandlerResult>(http::ResponseWriter&)>;

class ScriptHandler final : public http::Handler {
 public:
  explicit ScriptHandler(Script s) : script_(std::move(s)) {}
  awaitable<http::HandlerResult> serve(http::ResponseWriter& w, http::Request&) override {
    return script_(w);
  }

 private:
  Script script_;
};

// Calls of the end callback so far, readable from inside a handler script.
int gEndCalls = 0;
int gCallsWhenHandlerReturned = -1;

struct Outcome {
  int endCalls = 0;
  std::vector<size_t> bytesSeenAtEnd;  // client-side bytes received when the callback ran
  http::HandlerResult result{};
};

// Runs the handler through serveWithUpgradeLifecycle over a loopback connection and records
// when the end callback fired relative to what the client had received.
// Without `withEnd` the lifecycle gets no end callback at all.
Outcome runScript(Script script, bool withEnd = true) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  Outcome run;
  std::string received;
  auto drain = [&] {
    // Everything the handshake writer flushed is on the wire before the callback runs.
    char buf[65536];
    boost::system::error_code ec;
    client.non_blocking(true);
    for (int i = 0; i < 200; ++i) {
      size_t n = client.read_some(asio::buffer(buf), ec);
      if (n > 0) received.append(buf, n);
      if (ec == asio::error::would_block) {
        if (!received.empty()) break;
        ::usleep(1000);
        continue;
      }
      if (ec) break;
    }
  };
  FakeServerWriter writer(std::move(server));
  ScriptHandler handler(std::move(script));
  http::Request req;
  gEndCalls = 0;
  gCallsWhenHandlerReturned = -1;
  EndCallback onEnd = [&]() -> awaitable<void> {
    ++run.endCalls;
    ++gEndCalls;
    drain();
    run.bytesSeenAtEnd.push_back(received.size());
    co_return;
  };
  EndCallback given = withEnd ? onEnd : EndCallback();
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        run.result = co_await serveWithUpgradeLifecycle(handler, writer, req, given);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(testing::scaled(std::chrono::seconds(10)));
  return run;
}

awaitable<http::HandlerResult> writeHead(http::ResponseWriter& w, std::vector<std::string> parts,
                                         bool flush) {
  auto* hj = http::findFacility<http::Hijacker>(&w);
  EXPECT_NE(hj, nullptr);
  auto taken = co_await hj->hijack();
  EXPECT_TRUE(taken.ok());
  if (!taken) co_return http::HandlerResult::kReturned;
  EXPECT_EQ(taken->readBuffer, "early");
  for (const auto& p : parts) co_await taken->writer->write(p);
  if (flush) co_await taken->writer->flush();
  gCallsWhenHandlerReturned = gEndCalls;
  co_return http::HandlerResult::kReturned;
}

TEST(UpgradeLifecycle, OrdinaryResponseEndsOnceAfterHandler) {
  Outcome run = runScript([](http::ResponseWriter& w) -> awaitable<http::HandlerResult> {
    co_await w.writeHeader(200, std::source_location::current());
    co_return http::HandlerResult::kReturned;
  });
  EXPECT_EQ(run.endCalls, 1);
  EXPECT_EQ(run.result, http::HandlerResult::kReturned);
}

TEST(UpgradeLifecycle, AbortedRequestNeverEnds) {
  Outcome run = runScript([](http::ResponseWriter&) -> awaitable<http::HandlerResult> {
    co_return http::HandlerResult::kAborted;
  });
  EXPECT_EQ(run.endCalls, 0);
  EXPECT_EQ(run.result, http::HandlerResult::kAborted);
}

TEST(UpgradeLifecycle, SwitchedHeadEndsAtBlankLineOnly) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool flush;
    int wantCalls;  // in all
    int wantEarly;  // before the handler returned
  } cases[] = {
      {"one write", {head}, true, 1, 1},
      {"blank line split across writes",
       {head.substr(0, head.size() - 3), head.substr(head.size() - 3)},
       true,
       1,
       1},
      {"head larger than the buffer",
       {head.substr(0, 20) + "X-Big: " + std::string(6000, 'a') + "\r\n" + head.substr(20)},
       true,
       1,
       1},
      {"head never flushed fires after return", {head}, false, 1, 0},
  };
  for (const auto& c : cases) {
    Outcome run =
        runScript([&](http::ResponseWriter& w) { return writeHead(w, c.parts, c.flush); });
    EXPECT_EQ(run.endCalls, c.wantCalls) << c.name;
    EXPECT_EQ(gCallsWhenHandlerReturned, c.wantEarly) << c.name;
    if (c.flush) {
      size_t total = 0;
      for (const auto& p : c.parts) total += p.size();
      ASSERT_FALSE(run.bytesSeenAtEnd.empty()) << c.name;
      // The whole head was on the wire when the callback ran.
      EXPECT_EQ(run.bytesSeenAtEnd[0], total) << c.name;
    }
  }
}

// A request with nothing to report runs its handler alike, switched head or not.
TEST(UpgradeLifecycle, WithoutEndCallbackHandlerRunsAlike) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  struct Case {
    const char* name;
    Script script;
    http::HandlerResult want;
  } cases[] = {
      {"ordinary",
       [](http::ResponseWriter& w) -> awaitable<http::HandlerResult> {
         co_await w.writeHeader(200, std::source_location::current());
         co_return http::HandlerResult::kReturned;
       },
       http::HandlerResult::kReturned},
      {"aborted",
       [](http::ResponseWriter&) -> awaitable<http::HandlerResult> {
         co_return http::HandlerResult::kAborted;
       },
       http::HandlerResult::kAborted},
      {"switched", [&](http::ResponseWriter& w) { return writeHead(w, {head}, true); },
       http::HandlerResult::kReturned},
  };
  for (auto& c : cases) {
    Outcome run = runScript(c.script, false);
    EXPECT_EQ(run.result, c.want) << c.name;
    EXPECT_EQ(run.endCalls, 0) << c.name;
  }
}

TEST(UpgradeLifecycle, FlushFindsTheServerWriterThroughUnwrap) {
  asio::io_context io;
  FakeServerWriter server{tcp::socket(io)};
  hijackAwareResponseWriter wrapper(server, nullptr);
  EXPECT_EQ(wrapper.unwrap(), &server);
  EXPECT_EQ(http::findFacility<http::Hijacker>(&wrapper), &wrapper);
}

}  // namespace
}  // namespace kodaru
