// The front server on 127.0.0.1:0 forwarding to a scripted user's server, as the front service
// runs it: the fixture of the tests that go through both.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>

#include "completion.hpp"
#include "forwarding.hpp"
#include "integration/fwd_test_support.hpp"
#include "integration/http_test_support.hpp"

namespace kodaru::http::testing {

inline awaitable<void> countEnd(std::atomic<int>* ends) {
  ++*ends;
  co_return;
}

struct Front {
  explicit Front(ScriptedUpstream::Script script)
      : up(std::move(script)),
        fwd(std::move(newForwarder(up.port(), transport).value())),
        server([this](ResponseWriter& w, Request& r) {
          EndCallback onEnd = [this] { return countEnd(&ends); };
          return serveWithUpgradeLifecycle(*fwd, w, r, std::move(onEnd));
        }) {}
  // The idle connections live on the server's workers: closed while those still exist.
  ~Front() { transport.closeIdleConnections(); }
  // A client connection; with a window, its receive buffer is set before it connects (so that
  // the window it offers is that small).
  std::unique_ptr<TestConn> connect(int window = 0) {
    if (window <= 0) return std::make_unique<TestConn>(connectLoopback(server.port()));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return std::make_unique<TestConn>(fd);
  }

  std::atomic<int> ends{0};
  ScriptedUpstream up;
  Transport transport;
  std::unique_ptr<ReverseProxy> fwd;
  TestServer server;
};

}  // namespace kodaru::http::testing
