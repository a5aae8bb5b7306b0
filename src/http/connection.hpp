// One client connection: reads requests one at a time, in order, calls the handler for each
// and completes its response, until the connection closes or is taken over. Every task of the
// connection runs on the worker thread that accepted it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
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

class ServeTasks;

class Connection {
 public:
  Connection(tcp::socket socket, Handler& handler, std::string remoteAddr);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // Takes an accepted socket on the calling worker thread and serves it to its end.
  static void start(boost::asio::any_io_executor executor, OwnedFd fd, bool ipv6, Handler& handler,
                    std::string remoteAddr);

  // What one exchange (request body, response writer) uses.
  tcp::socket& socket() { return socket_; }
  ReadBuffer& buffer() { return buf_; }
  // Held across every write to the socket, so bytes of two tasks never interleave.
  AsyncGate& writeGate() { return writeGate_; }
  // Reads whatever has arrived (waiting for at least one byte) into the buffer, at most
  // maxBytes. Error::eof() when the client closed its side.
  awaitable<Error> fill(size_t maxBytes = SIZE_MAX);
  // Reads into the buffer only what has already arrived, never waiting: true when bytes came.
  // The end of the stream or an error is left for the next fill() to report.
  bool fillNow();
  // Reads whatever has arrived (waiting for at least one byte) into dst, which must not be
  // empty: at once when bytes are likely waiting, else through the event loop.
  awaitable<Result<size_t>> readSome(std::span<char> dst);
  // Writes all of the buffers in one gathered write; the caller holds the write gate. A
  // failure is kept (later sends fail at once) and fires the running request's cancellation.
  awaitable<Error> send(std::span<const boost::asio::const_buffer> buffers);
  // send() in two steps, for callers that would rather not make a coroutine frame for the
  // common case. sendNow() makes the one direct write: true when that settles the send (all
  // written, or a failure, in `err`); false when bytes are left, `sent` saying how many went.
  // sendRest() then writes the remainder through the event loop.
  bool sendNow(std::span<const boost::asio::const_buffer> buffers, size_t& sent, Error& err);
  awaitable<Error> sendRest(std::span<const boost::asio::const_buffer> buffers, size_t sent);
  const Error& writeError() const { return writeErr_; }
  // A write past send() failed: kept and reported as send() does with its own failures.
  void failWrites(Error e) {
    if (writeErr_) return;
    writeErr_ = std::move(e);
    if (cancel_) cancel_->fire();
  }
  // Watches for the client going away while the handler runs and nothing else reads: its end
  // of the stream or a reset fires the cancellation, whether or not bytes (a pipelined
  // request) arrived before it. The watch reads nothing: what arrives stays in the socket for
  // the connection to read after the handler. Outside the handler's run it does nothing: the
  // connection reads for itself then, and a wait of the watch's would stand in the way of
  // its reads.
  void startWatch();
  // The handler has returned or is taking the socket over: the watch ends, and nothing starts
  // it again before the next request's handler. A wait still pending stays, to become the
  // wait for the next request.
  void stopWatch();
  // The socket is about to be handed to the handler: the connection no longer touches it.
  void detach();

 private:
  // The connection lives while its serving task or its pending readiness wait holds it; all
  // holders run on the connection's worker thread.
  class Ref {
   public:
    explicit Ref(Connection* c) : c_(c) { ++c_->refs_; }
    // Takes over a reference counted earlier (the one a pending readiness wait holds).
    struct Adopt {};
    Ref(Connection* c, Adopt) : c_(c) {}
    Ref(Ref&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref& operator=(Ref&&) = delete;
    ~Ref() {
      if (c_ && --c_->refs_ == 0) delete c_;
    }
    Connection* operator->() const { return c_; }
    Connection& operator*() const { return *c_; }
    // Gives the reference up without dropping it, to be adopted elsewhere.
    Connection* release() { return std::exchange(c_, nullptr); }

   private:
    Connection* c_;
  };

  // Who the next readiness of the socket is for.
  enum class WaitFor : uint8_t {
    kNobody,   // the serving task reads for itself; readiness is only noted
    kWatch,    // the watch: the handler runs and nothing else reads
    kRequest,  // parked: readiness starts serving the next request
    kDetached  // the socket belongs to the handler
  };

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

  // The readiness wait, one per connection and inside it, so that waiting allocates nothing.
  // It is an operation of the event loop's own: when the socket turns readable it reads at
  // once, from within the loop, for a parked connection; for the watch it looks whether the
  // client has gone, and stays queued when not (every later arrival signals it again, the end
  // of the stream included). A read after which the kernel counts nothing left (no bytes, no
  // end of stream) tells the loop so, and the next wait is then queued without a system call:
  // whatever arrives next signals it (the loop's events are edge-triggered). Asio's own wait
  // would re-arm the descriptor with epoll_ctl every time, and its own read would try a
  // receive that finds nothing after every request.
  class Readiness : public boost::asio::detail::reactor_op {
   public:
    Readiness();
    Connection* conn = nullptr;
    ssize_t result = 0;    // what the read from within the loop returned (bytes, 0, -errno)
    bool didRead = false;  // the loop read for the connection: result holds what it found
  };
  static boost::asio::detail::reactor_op::status performReadiness(
      boost::asio::detail::reactor_op* base);
  static void completeReadiness(void* owner, boost::asio::detail::scheduler_operation* base,
                                const boost::system::error_code& ec, std::size_t bytes);

  // Has the connection served by a task of the worker's that waits for work, or a new one.
  static void spawnServe(Ref self);
  // A serving task: serves a connection (whose reference it adopts) while bytes of requests
  // are at hand, until it parks or ends, then waits to be handed the next one, while few
  // enough tasks wait.
  static awaitable<void> serveTask(Connection* c, ServeTasks* tasks);
  // Leaves the connection to its readiness wait: an idle connection holds only its socket,
  // this object and one wait operation, no coroutine.
  static void park(Ref self);
  // One readiness wait on the socket at a time; it outlives the request that started it.
  void armWait(bool speculative = true);
  static void onReady(Ref self);
  // Whether the client has ended its side of the stream or reset the connection, told without
  // reading the bytes that may come before that end.
  bool peerGone();
  // One non-blocking read into the buffer: bytes, 0 at the end of the stream, or -errno.
  // readable_ then says whether anything (bytes, or the end of the stream) is left to read.
  ssize_t readNow(size_t maxBytes);
  // Whether the loop has seen an error or a hang-up on the socket since the connection
  // started (or cannot tell): a short read may then not be taken to have emptied it.
  bool troubleSeen();
  // Serves one request; false when the connection must end.
  awaitable<bool> serveOne();
  awaitable<void> refuse(std::string_view answer, bool lingering);
  // Shuts down the sending side, lets the client read what was sent, then closes.
  awaitable<void> closeGracefully();
  void closeNow();
  void failWrite(int err);

  tcp::socket socket_;
  boost::asio::detail::reactor& reactor_;
  ServeTasks& tasks_;
  Readiness readiness_;
  Handler& handler_;
  std::string remoteAddr_;
  ReadBuffer buf_;
  AsyncGate writeGate_;
  Error writeErr_;
  Cancellation* cancel_ = nullptr;  // the running request's, while it runs
  uint32_t refs_ = 0;
  WaitFor waitFor_ = WaitFor::kNobody;
  bool handlerRuns_ = false;  // the handler runs and the watch may: see startWatch()
  bool waiting_ = false;      // a readiness wait is pending
  // The socket may hold bytes (or its end): readiness was seen and nothing has read since, or
  // the last read filled all the room it had.
  bool readable_ = false;
};

}  // namespace kodaru::http
