// One client connection: reads requests one at a time, in order, calls the handler for each
// and completes its response, until the connection closes or is taken over. Every task of the
// connection runs on the worker thread that accepted it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "http/async_gate.hpp"
#include "http/cancellation.hpp"
#include "http/handler.hpp"
#include "http/io.hpp"
#include "http/read_buffer.hpp"

namespace kodaru::http {

// An accepted descriptor, closed unless something takes it: a connection task that never
// starts still gives its socket back.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd();
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class Connection {
 public:
  Connection(tcp::socket socket, Handler& handler, std::string remoteAddr);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Takes an accepted socket on the calling worker thread and serves it to its end.
  static void start(boost::asio::any_io_executor executor, OwnedFd fd, bool ipv6,
                    Handler& handler, std::string remoteAddr);

  // What one exchange (request body, response writer) uses.
  tcp::socket& socket() { return socket_; }
  ReadBuffer& buffer() { return buf_; }
  // Held across every write to the socket, so bytes of two tasks never interleave.
  AsyncGate& writeGate() { return writeGate_; }
  // Reads whatever has arrived (waiting for at least one byte) into the buffer, at most
  // maxBytes. Error::eof() when the client closed its side.
  awaitable<Error> fill(size_t maxBytes = SIZE_MAX);
  // Writes all of the buffers in one gathered write; the caller holds the write gate. A
  // failure is kept (later sends fail at once) and fires the running request's cancellation.
  awaitable<Error> send(std::span<const boost::asio::const_buffer> buffers);
  const Error& writeError() const { return writeErr_; }
  // A write past send() failed: kept and reported as send() does with its own failures.
  void failWrites(Error e) {
    if (writeErr_) return;
    writeErr_ = std::move(e);
    if (cancel_) cancel_->fire();
  }
  // Watches for the client going away while a handler runs and nothing else reads: the end of
  // the stream or an error fires the cancellation; bytes that arrive instead (a pipelined
  // request) stay in the buffer and end the watch.
  void startWatch();
  void stopWatch();
  // The socket has been handed to the handler: the connection no longer touches it.
  void detach() { detached_ = true; }

 private:
  struct WatchState;
  class CurrentCancellation {
   public:
    CurrentCancellation(Connection& c, Cancellation& cancel) : conn_(&c) {
      conn_->cancel_ = &cancel;
    }
    CurrentCancellation(const CurrentCancellation&) = delete;
    CurrentCancellation& operator=(const CurrentCancellation&) = delete;
    ~CurrentCancellation() { conn_->cancel_ = nullptr; }

   private:
    Connection* conn_;
  };

  // Serves requests while bytes of them are at hand, then parks the connection.
  static awaitable<void> serve(std::unique_ptr<Connection> self);
  // Waits for the next request outside any coroutine: an idle connection holds only its
  // socket, this object and one wait operation.
  static void park(std::unique_ptr<Connection> self);
  // Serves one request; false when the connection must end.
  awaitable<bool> serveOne();
  awaitable<void> refuse(std::string_view answer, bool lingering);
  // Shuts down the sending side, lets the client read what was sent, then closes.
  awaitable<void> closeGracefully();
  void closeNow();
  static void onWatch(const std::shared_ptr<WatchState>& state, uint64_t generation,
                      boost::system::error_code ec);

  tcp::socket socket_;
  Handler& handler_;
  std::string remoteAddr_;
  ReadBuffer buf_;
  AsyncGate writeGate_;
  Error writeErr_;
  Cancellation* cancel_ = nullptr;  // the running request's, while it runs
  std::shared_ptr<WatchState> watch_;
  bool detached_ = false;
};


}  // namespace kodaru::http
