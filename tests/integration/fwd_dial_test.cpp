// Dials that cannot complete at once: a target whose accept queue is full drops the SYN, so
// the connect is still in progress when it returns and the dial waits through the reactor,
// where the time-out and the request's cancellation apply.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <thread>

#include "http/transport.hpp"
#include "integration/fwd_test_support.hpp"

namespace kodaru::http::testing {
namespace {

// A listener with a backlog of zero whose one queue place is taken by a connection nobody
// accepts: further SYNs are dropped until the queue drains.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    filler_ = connectLoopback(port_);
  }
  ~FullListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Accepts one connection within the bound; -1 when none came.
  int acceptOne(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

struct Outcome {
  bool done = false;
  int status = 0;
  std::string body;
  Error err;
};

awaitable<void> exchange(Transport* t, Request* r, Outcome* out) {
  auto res = co_await t->roundTrip(*r, {});
  if (!res) {
    out->err = res.error();
  } else {
    out->status = (*res)->head.status;
    char buf[64];
    while (true) {
      IoResult got = co_await (*res)->body().read(std::span<char>(buf, sizeof buf));
      out->body.append(buf, got.n);
      if (got.err) break;
    }
    co_await (*res)->close();
  }
  out->done = true;
}

Request upstreamGet(int port) {
  Request r = makeRequest("GET", "/");
  r.url.scheme = "http";
  r.url.host = "127.0.0.1:" + std::to_string(port);
  return r;
}

void runUntilDone(boost::asio::io_context& io, const Outcome& out) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!out.done && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
}

TEST(UpstreamDial, WaitingDialEndsByTimeOutOrCancellation) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool cancel;
    Error::Kind kind;
    const char* text;
  };
  for (const Case& c : {Case{"time-out", 300ms, false, Error::Kind::kTimeout, "i/o timeout"},
                        Case{"cancellation", 30s, true, Error::Kind::kCanceled, ""}}) {
    SCOPED_TRACE(c.name);
    FullListener target;
    boost::asio::io_context io;
    TransportConfig cfg;
    cfg.dialTimeout = c.timeout;
    Transport transport(cfg);
    Cancellation cancel;
    Request r = upstreamGet(target.port());
    r.cancel = &cancel;
    Outcome out;
    boost::asio::co_spawn(io, exchange(&transport, &r, &out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    boost::asio::steady_timer fire(io, 300ms);
    if (c.cancel) fire.async_wait([&](const boost::system::error_code&) { cancel.fire(); });
    auto started = std::chrono::steady_clock::now();
    runUntilDone(io, out);
    ASSERT_TRUE(out.done);
    EXPECT_TRUE(out.err.is(c.kind)) << out.err.text();
    EXPECT_NE(out.err.text().find(c.text), std::string::npos) << out.err.text();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "the dial did not wait";
    EXPECT_EQ(transport.idleConnections(), 0u);
  }
}

TEST(UpstreamDial, WaitingDialCompletesWhenTheTargetCatchesUp) {
  FullListener target;
  std::thread server([&] {
    // Frees the queue place after the dial has started waiting; the dropped SYN is sent again
    // by the kernel and the handshake completes then.
    std::this_thread::sleep_for(100ms);
    int filler = target.acceptOne(kWait);
    if (filler >= 0) ::close(filler);
    int fd = target.acceptOne(kWait);
    if (fd < 0) return;
    TestConn c(fd);
    if (!c.readHead().empty()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.readHead();  // until the launcher's side closes or the bound passes
  });
  boost::asio::io_context io;
  Transport transport;
  Request r = upstreamGet(target.port());
  Outcome out;
  boost::asio::co_spawn(io, exchange(&transport, &r, &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  runUntilDone(io, out);
  transport.closeIdleConnections();
  settle(io);
  server.join();
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.err) << out.err.text();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "ok");
}

}  // namespace
}  // namespace kodaru::http::testing
