// The upstream connection pool: reuse, the idle caps, the idle time-out, connections the
// user's server closed, the retry of idempotent requests, and connections moving between
// worker threads.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "forwarding.hpp"
#include "integration/fwd_test_support.hpp"

namespace kodaru::http::testing {
namespace {

// Answers requests on a connection until the peer closes it; records the connection's end.
void answerUntilClosed(TestConn& c, Recorder* ends = nullptr, int index = 0) {
  while (true) {
    std::string head = c.readHead();
    if (head.empty()) break;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
  if (ends) ends->add(std::to_string(index) + (c.eof() ? " closed" : " timed out"));
}

std::optional<HandlerResult> get(boost::asio::io_context& io, Handler& h,
                                 const char* method = "GET", std::string body = "") {
  Request r = makeRequest(method, "/");
  StringBody b(body);
  if (!body.empty()) {
    r.body = &b;
    r.contentLength = static_cast<int64_t>(body.size());
  }
  FakeWriter w;
  auto res = runHandler(io, h, w, r);
  if (res && w.status() != 200) return std::nullopt;
  return res;
}

TEST(UpstreamPool, ReusesAConnection) {
  ScriptedUpstream up([](TestConn& c, int) { answerUntilClosed(c); });
  boost::asio::io_context io;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(get(io, **fwd)) << i;
    EXPECT_EQ(transport.idleConnections(up.authority()), 1u);
  }
  EXPECT_EQ(up.connections(), 1);
}

TEST(UpstreamPool, KeepsTwoIdlePerTarget) {
  Recorder ends;
  std::latch allArrived(3);
  ScriptedUpstream up([&](TestConn& c, int index) {
    std::string head = c.readHead();
    allArrived.count_down();
    // Three exchanges at once, so three connections.
    allArrived.wait();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    answerUntilClosed(c, &ends, index);
  });
  boost::asio::io_context io;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  std::vector<std::unique_ptr<FakeWriter>> writers;
  std::vector<Request> requests(3, makeRequest("GET", "/"));
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    writers.push_back(std::make_unique<FakeWriter>());
    boost::asio::co_spawn(io, (*fwd)->serve(*writers.back(), requests[i]),
                          [&](std::exception_ptr, HandlerResult) { ++done; });
  }
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (done < 3 && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  ASSERT_EQ(done, 3);
  for (auto& w : writers) EXPECT_EQ(w->body, "ok");
  EXPECT_EQ(up.connections(), 3);
  EXPECT_EQ(transport.idleConnections(up.authority()), 2u);
  // The third connection is closed at once; the two idle ones stay open.
  auto waitEnds = std::chrono::steady_clock::now() + kWait;
  while (ends.all().empty() && std::chrono::steady_clock::now() < waitEnds) settle(io, 20ms);
  ASSERT_EQ(ends.all().size(), 1u);
  EXPECT_TRUE(ends.at(0).ends_with(" closed"));
}

TEST(UpstreamPool, TotalIdleCapDropsTheLeastRecentlyUsed) {
  Recorder ends;
  std::vector<std::unique_ptr<ScriptedUpstream>> ups;
  for (int i = 0; i < 3; ++i) {
    ups.push_back(std::make_unique<ScriptedUpstream>(
        [&ends, i](TestConn& c, int) { answerUntilClosed(c, &ends, i); }));
  }
  boost::asio::io_context io;
  TransportConfig cfg;
  cfg.maxIdle = 2;
  Transport transport(cfg);
  for (auto& up : ups) {
    auto fwd = newForwarder(up->port(), transport);
    ASSERT_TRUE(get(io, **fwd));
  }
  EXPECT_EQ(transport.idleConnections(), 2u);
  EXPECT_EQ(transport.idleConnections(ups[0]->authority()), 0u);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (ends.all().empty() && std::chrono::steady_clock::now() < deadline) settle(io, 20ms);
  EXPECT_EQ(ends.all(), std::vector<std::string>{"0 closed"});
}

TEST(UpstreamPool, IdleTimeOutClosesTheConnection) {
  Recorder ends;
  ScriptedUpstream up([&](TestConn& c, int i) { answerUntilClosed(c, &ends, i); });
  boost::asio::io_context io;
  TransportConfig cfg;
  cfg.idleTimeout = 100ms;
  Transport transport(cfg);
  auto fwd = newForwarder(up.port(), transport);
  ASSERT_TRUE(get(io, **fwd));
  EXPECT_EQ(transport.idleConnections(), 1u);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (ends.all().empty() && std::chrono::steady_clock::now() < deadline) settle(io, 20ms);
  EXPECT_EQ(ends.all(), std::vector<std::string>{"0 closed"});
  EXPECT_EQ(transport.idleConnections(), 0u);
}

TEST(UpstreamPool, AConnectionTheServerClosedIsNeverUsed) {
  // Each connection answers one request and is then closed by the server, without saying so.
  ScriptedUpstream up([](TestConn& c, int) {
    c.readHead();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  boost::asio::io_context io;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  ASSERT_TRUE(get(io, **fwd));
  ASSERT_TRUE(up.waitScriptsDone());
  // A POST is never retried, so only the liveness check can keep it off the dead connection.
  ASSERT_TRUE(get(io, **fwd, "POST", "data"));
  EXPECT_EQ(up.connections(), 2);
}

TEST(UpstreamPool, IdempotentRequestRetriedOnceWhenTheReusedConnectionDies) {
  // The first connection answers once, then drops the next request unanswered, as a server
  // closing an idle connection just as a request arrives would.
  ScriptedUpstream up([](TestConn& c, int index) {
    c.readHead();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (index == 0) {
      c.readHead();
      c.reset();
      return;
    }
    answerUntilClosed(c);
  });
  boost::asio::io_context io;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  ASSERT_TRUE(get(io, **fwd));
  ASSERT_TRUE(get(io, **fwd)) << "retried on a new connection";
  EXPECT_EQ(up.connections(), 2);

  // The same for a POST is an error answer.
  ScriptedUpstream up2([](TestConn& c, int) {
    c.readHead();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.readHead();
    c.close();
  });
  auto fwd2 = newForwarder(up2.port(), transport);
  ASSERT_TRUE(get(io, **fwd2));
  Request r = makeRequest("POST", "/");
  StringBody b("x");
  r.body = &b;
  r.contentLength = 1;
  FakeWriter w;
  ::testing::internal::CaptureStderr();
  auto res = runHandler(io, **fwd2, w, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res);
  EXPECT_EQ(w.status(), 502);
  EXPECT_NE(err.find("http: proxy error: "), std::string::npos);
  EXPECT_EQ(up2.connections(), 1);
}

TEST(UpstreamPool, ConnectionsMoveBetweenWorkers) {
  ScriptedUpstream up([](TestConn& c, int) { answerUntilClosed(c); });
  boost::asio::io_context workerA;
  boost::asio::io_context workerB;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  auto on = [&](boost::asio::io_context& io) {
    std::optional<HandlerResult> res;
    std::thread t([&] { res = get(io, **fwd); });
    t.join();
    return res.has_value();
  };
  EXPECT_TRUE(on(workerA));
  EXPECT_TRUE(on(workerB));
  EXPECT_TRUE(on(workerA));
  EXPECT_TRUE(on(workerB));
  EXPECT_EQ(up.connections(), 1) << "one connection served both workers";
  EXPECT_EQ(transport.idleConnections(), 1u);
}

}  // namespace
}  // namespace kodaru::http::testing

namespace kodaru::http::testing {
namespace {

TEST(UpstreamProxy, NonLoopbackTargetsGoThroughTheProxy) {
  Recorder rec;
  ScriptedUpstream proxy([&](TestConn& c, int) {
    rec.add(c.readHead());
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  boost::asio::io_context io;
  TransportConfig cfg;
  cfg.proxy = ProxyConfig(ProxySettings{"http://user:pw@" + proxy.authority(), "", false});
  Transport transport(cfg);
  ReverseProxy fwd(
      [](Request& r) {
        r.url.scheme = "http";
        r.url.host = "upstream.invalid:8080";
      },
      transport);
  Request r = makeRequest("GET", "/x?y");
  FakeWriter w;
  ASSERT_EQ(runHandler(io, fwd, w, r), HandlerResult::kReturned);
  EXPECT_EQ(w.body, "ok");
  EXPECT_EQ(rec.at(0),
            "GET http://upstream.invalid:8080/x?y HTTP/1.1\r\nHost: front.test\r\n"
            "X-Forwarded-For: 127.0.0.1\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"
            "Accept-Encoding: gzip\r\n\r\n");
}

TEST(UpstreamProxy, RefusedInACgiEnvironmentEvenForLoopback) {
  ScriptedUpstream up([](TestConn& c, int) { answerUntilClosed(c); });
  boost::asio::io_context io;
  TransportConfig cfg;
  cfg.proxy = ProxyConfig(ProxySettings{"http://proxy.invalid:3128", "", true});
  Transport transport(cfg);
  auto fwd = newForwarder(up.port(), transport);
  Request r = makeRequest("GET", "/");
  FakeWriter w;
  ::testing::internal::CaptureStderr();
  auto res = runHandler(io, **fwd, w, r);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(res, HandlerResult::kReturned);
  EXPECT_EQ(w.status(), 502);
  EXPECT_TRUE(err.ends_with(
      "http: proxy error: refusing to use the HTTP_PROXY setting in a CGI environment\n"))
      << err;
  EXPECT_EQ(up.connections(), 0);
}

}  // namespace
}  // namespace kodaru::http::testing

namespace kodaru::http::testing {
namespace {

// A connection that went idle on one worker, whose server then closed it, reset it or sent
// bytes nobody asked for, is never used by another worker it moves to, whether or not the
// first worker's loop took the event for it before the move. A POST is never retried, so only
// the liveness check keeps it off the dead connection.
TEST(UpstreamPool, ConnectionTheServerEndedIsNotUsedAfterAMoveBetweenWorkers) {
  enum class End { kClose, kReset, kStrayBytes };
  struct Case {
    const char* what;
    End end;
    bool firstLoopSawIt;  // the first worker's loop ran after the end reached its socket
  } cases[] = {
      {"close", End::kClose, false},
      {"close, seen", End::kClose, true},
      {"reset", End::kReset, false},
      {"reset, seen", End::kReset, true},
      {"stray bytes", End::kStrayBytes, false},
      {"stray bytes, seen", End::kStrayBytes, true},
  };
  auto waitUntil = [](auto done) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  for (const Case& c : cases) {
    std::atomic<bool> ended{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> release{false};
    ScriptedUpstream up([&](TestConn& conn, int index) {
      if (index > 0) return answerUntilClosed(conn);
      conn.readHead();
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      // Ends only once the answer has been taken and the connection is idle.
      waitUntil([&] { return release.load(); });
      if (c.end == End::kReset) {
        conn.reset();
      } else if (c.end == End::kClose) {
        conn.close();
      } else {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno");
      }
      // Loopback delivers within the sending call: the end or the bytes are at the pooled
      // socket now. The stray bytes' connection stays open until the test is through.
      ended = true;
      waitUntil([&] { return finished.load(); });
    });
    boost::asio::io_context workerA;
    boost::asio::io_context workerB;
    Transport transport;
    auto fwd = newForwarder(up.port(), transport);
    auto on = [&](boost::asio::io_context& io, const char* method, std::string body) {
      std::optional<HandlerResult> res;
      std::thread t([&] { res = get(io, **fwd, method, body); });
      t.join();
      return res.has_value();
    };
    ASSERT_TRUE(on(workerA, "GET", "")) << c.what;
    ASSERT_EQ(transport.idleConnections(), 1u) << c.what;
    release = true;
    ASSERT_TRUE(waitUntil([&] { return ended.load(); })) << c.what;
    if (c.firstLoopSawIt) {
      workerA.restart();
      workerA.poll();
    }
    EXPECT_TRUE(on(workerB, "POST", "data")) << c.what << ": the request went on the dead one";
    EXPECT_EQ(up.connections(), 2) << c.what;
    finished = true;
    transport.closeIdleConnections();
  }
}

}  // namespace
}  // namespace kodaru::http::testing
