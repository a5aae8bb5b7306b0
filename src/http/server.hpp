// The front HTTP/1.x server: a listen address and a handler, nothing else to configure.
//
// Threading contract:
// - listen() and serve() are called from one thread, the caller's; serve() runs the accept
//   loop on that thread and returns only when serving ends (a failure that is not temporary,
//   or shutdown()).
// - serve() starts one worker thread per usable CPU (the affinity mask, capped by the cgroup
//   CPU quota), each running its own io_context. Each accepted connection goes to the next
//   worker in turn and stays there: its requests, the handler calls, and every task the
//   handler starts with `co_await boost::asio::this_coro::executor` run on that one
//   thread, so nothing of a connection needs a lock.
// - Requests on one connection are served one at a time, in order; requests on different
//   connections run at the same time on different (or the same) workers. The handler must be
//   safe to call from several workers at once; the Request and ResponseWriter it gets belong
//   to its call alone and are valid until it returns.
// - shutdown() may be called from any thread (tests): serve() then returns, after the workers
//   have stopped and every connection has been closed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "http/handler.hpp"

namespace kodaru::http {

class Server {
 public:
  // `handler` must outlive the server.
  Server(std::string address, Handler& handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Opens the listening socket. The error reads e.g.
  // "listen tcp 127.0.0.1:3000: bind: address already in use".
  Error listen();
  // The port listened on (useful after listening on port 0), or 0 before listen().
  uint16_t port() const { return port_; }
  // Listens if not yet done, then accepts and serves; returns the failure that ended serving.
  Error serve();
  Error listenAndServe() { return serve(); }
  // Ends serve() from any thread.
  void shutdown();

  // Makes the workers of the next Server to serve ahead of it, on the calling thread, so that a
  // program can make them while it waits for something else. The first serve() afterwards takes
  // them over, and reports a failure to make them where it would have made them itself.
  static void prestartWorkers();

 private:
  struct Worker;
  struct Prestarted;

  boost::asio::awaitable<Error> acceptLoop();
  Error startWorkers();
  void stopWorkers();
  static Error makeWorkers(std::vector<std::unique_ptr<Worker>>& out);
  static Prestarted& prestarted();

  std::string address_;
  Handler& handler_;
  uint16_t port_ = 0;
  bool ipv6_ = false;
  boost::asio::io_context acceptContext_{1};
  boost::asio::ip::tcp::acceptor acceptor_{acceptContext_};
  boost::asio::steady_timer retryTimer_{acceptContext_};
  std::string localAddress_;  // the bound address, for accept failures
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t nextWorker_ = 0;
  bool stopping_ = false;  // touched on the accept thread only
};

// Worker count: CPUs in the affinity mask, capped by the cgroup v2 quota (cpu.max), at least 1.
unsigned usableCpuCount();

// Accept failures that do not end serving (interrupted call, descriptor limits, would-block,
// time-out, a connection reset or aborted before it was accepted, and the network errors that
// Linux reports through accept() for a pending connection).
bool isTemporaryAcceptError(int err);

}  // namespace kodaru::http
