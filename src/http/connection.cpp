// The connection loop: request heads, the self-answered requests, the handler call, and what
// happens between requests (watching for the client, giving memory back while idle).
#include "http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/log.hpp"
#include "http/inq_recv.hpp"
#include "http/reactor_flags.hpp"
#include "http/request_body.hpp"
#include "http/request_parser.hpp"
#include "http/server_response.hpp"

namespace kodaru::http {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// How long a connection that refused a request or left a body unread stays half-open, so the
// client reads the answer before the close can reset the connection.
constexpr std::chrono::milliseconds kLingerDelay(500);

bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Pieces of a response that one direct write takes (head, buffered body, new body, framing).
constexpr size_t kDirectSendBuffers = 8;

// OPTIONS * gets a bare 200; up to this much request body is read and dropped.
constexpr size_t kOptionsBodyLimit = 4096;

awaitable<HandlerResult> serveOptionsStar(ServerResponse& w, Request& r) {
  w.header().set("Content-Length", "0");
  if (r.body) {
    char scratch[512];
    size_t total = 0;
    while (true) {
      IoResult res = co_await r.body->read(scratch);
      total += res.n;
      if (total > kOptionsBodyLimit) {
        w.header().set("Connection", "close");
        break;
      }
      if (res.err) break;
    }
  }
  co_await w.writeHeader(200);
  co_return HandlerResult::kReturned;
}

// The readiness wait works on the event loop's descriptor state directly: the socket's
// implementation is a protected member, reachable through a pointer to member formed here.
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the readiness wait is written for the epoll reactor");
struct SocketAccess : tcp::socket {
  static asio::detail::reactor::per_descriptor_data& reactorData(tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation().reactor_data_;
  }
};

asio::detail::reactor& reactorOf(tcp::socket& s) {
  return asio::use_service<asio::detail::reactor>(
      asio::query(s.get_executor(), asio::execution::context));
}

// What one exchange needs besides its coroutine frame. Kept out of the frame, so that the frame
// stays small enough for the event loop's cache of frames (larger ones are allocated anew every
// time), in blocks that each worker thread keeps for the next exchange. Members go in reverse
// order: the response, the body, the cancellation, the request.
struct Exchange {
  Request req;
  Cancellation cancel;
  std::optional<RequestBody> body;
  std::optional<ServerResponse> response;

  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

// Free blocks kept per thread: about as many as exchanges that run at once on a busy worker.
constexpr size_t kMaxPooledExchanges = 64;

struct ExchangePool {
  std::array<void*, kMaxPooledExchanges> blocks{};
  size_t count = 0;
  ~ExchangePool() {
    while (count > 0) ::operator delete(blocks[--count]);
  }
};
thread_local ExchangePool exchangePool;

void* Exchange::operator new(size_t size) {
  ExchangePool& pool = exchangePool;
  if (size != sizeof(Exchange) || pool.count == 0) return ::operator new(size);
  return pool.blocks[--pool.count];
}

void Exchange::operator delete(void* p, size_t size) {
  ExchangePool& pool = exchangePool;
  if (size != sizeof(Exchange) || pool.count == kMaxPooledExchanges) {
    ::operator delete(p);
    return;
  }
  pool.blocks[pool.count++] = p;
}

void reportFailure(const std::string& what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logDiagnostic(what + ": " + x.what());
  } catch (...) {
    logDiagnostic(what + ": unknown exception");
  }
}

// Serving tasks kept per worker beyond the ones at work: about as many as connections that
// one wait for events finds ready.
constexpr size_t kMaxWaitingTasks = 64;

}  // namespace

// A worker's serving tasks that wait to be handed a connection. Starting a coroutine for every
// request that arrives on a parked connection (co_spawn) costs more than the rest of a small
// exchange: its start, its frames, and a trip through the event loop at its end. A waiting
// task is resumed at once instead. Idle connections still hold no task; only the worker keeps
// a few, and gives them back when its event loop shuts down.
class ServeTasks final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  using Waiting = asio::async_result<asio::use_awaitable_t<>, void(Connection*)>::handler_type;

  explicit ServeTasks(asio::execution_context& context) : service(context) {}

  // Resumes a waiting task with the connection (and its reference); false when none waits.
  bool handOver(Connection* c) {
    if (waiting_.empty()) return false;
    Waiting task = std::move(waiting_.back());
    waiting_.pop_back();
    std::move(task)(c);
    return true;
  }

  bool full() const { return waiting_.size() >= kMaxWaitingTasks; }

  // Waits until a connection is handed over.
  awaitable<Connection*> next() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Connection*)>(
        [this](Waiting task) { waiting_.push_back(std::move(task)); }, asio::use_awaitable);
  }

 private:
  void shutdown() override { waiting_.clear(); }

  std::vector<Waiting> waiting_;
};

asio::execution_context::id ServeTasks::id;

Connection::Readiness::Readiness()
    : reactor_op(boost::system::error_code(), &Connection::performReadiness,
                 &Connection::completeReadiness) {}

Connection::Connection(tcp::socket socket, Handler& handler, std::string remoteAddr)
    : socket_(std::move(socket)),
      reactor_(reactorOf(socket_)),
      tasks_(asio::use_service<ServeTasks>(
          asio::query(socket_.get_executor(), asio::execution::context))),
      handler_(handler),
      remoteAddr_(std::move(remoteAddr)) {}

ssize_t Connection::readNow(size_t maxBytes) {
  std::span<char> room = buf_.space();
  if (room.size() > maxBytes) room = room.first(maxBytes);
  auto [n, inq] = recvWithInq(socket_.native_handle(), room.data(), room.size());
  if (n < 0) {
    int err = errno;
    readable_ = !wouldBlock(err);
    return -err;
  }
  buf_.commit(static_cast<size_t>(n));
  // The kernel's count of what is left (TCP_INQ, set on every accepted socket) is not 0 while
  // the end of the stream is still unread either: a short read alone does not say that the
  // client's FIN did not come with the bytes. Without the count, assume more.
  readable_ = n == 0 || static_cast<size_t>(n) == room.size() || inq != InqCount::kZero;
  return n;
}

awaitable<Result<size_t>> Connection::readSome(std::span<char> dst) {
  if (readable_) {
    ssize_t n = ::recv(socket_.native_handle(), dst.data(), dst.size(), MSG_DONTWAIT);
    if (n > 0) {
      readable_ = static_cast<size_t>(n) == dst.size();
      co_return static_cast<size_t>(n);
    }
    if (n == 0) co_return Error::eof();
    if (!wouldBlock(errno)) co_return Error::fromErrno(errno);
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(dst.data(), dst.size()),
                                                  as_tuple(use_awaitable));
  if (ec) {
    readable_ = true;  // the end or the error is there for the next read to see again
    if (ec == asio::error::eof) co_return Error::eof();
    co_return Error::fromErrno(ec.value());
  }
  readable_ = n == dst.size();
  co_return n;
}

awaitable<Error> Connection::fill(size_t maxBytes) {
  std::span<char> room = buf_.space();
  if (room.size() > maxBytes) room = room.first(maxBytes);
  Result<size_t> n = co_await readSome(room);
  if (!n) co_return n.error();
  buf_.commit(*n);
  co_return Error{};
}

bool Connection::fillNow() {
  // Only a socket likely to hold bytes is asked: after a short read it seldom does.
  return readable_ && readNow(SIZE_MAX) > 0;
}

void Connection::failWrite(int err) {
  writeErr_ = Error::fromErrno(err);
  if (cancel_) cancel_->fire();
}

awaitable<Error> Connection::send(std::span<const asio::const_buffer> buffers) {
  size_t sent = 0;
  Error err;
  if (sendNow(buffers, sent, err)) co_return err;
  co_return co_await sendRest(buffers, sent);
}

bool Connection::sendNow(std::span<const asio::const_buffer> buffers, size_t& sent, Error& err) {
  sent = 0;
  if (writeErr_) {
    err = writeErr_;
    return true;
  }
  // Most answers fit in the socket's send buffer: one non-blocking gathered write, and only
  // what it leaves over goes through the event loop.
  iovec iov[kDirectSendBuffers];
  size_t count = 0;
  size_t total = 0;
  for (const asio::const_buffer& b : buffers) {
    if (b.size() == 0) continue;
    if (count == kDirectSendBuffers) return false;  // more than fit here: all through the loop
    iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    total += b.size();
  }
  if (total == 0) return true;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && !wouldBlock(errno)) {
    failWrite(errno);
    err = writeErr_;
    return true;
  }
  if (n > 0) sent = static_cast<size_t>(n);
  return sent == total;
}

awaitable<Error> Connection::sendRest(std::span<const asio::const_buffer> buffers, size_t sent) {
  // Skip what went out, leave the remainder to a write that waits for room. Bytes went out
  // only when the pieces were few enough for the direct write, so the rest fits here.
  std::array<asio::const_buffer, kDirectSendBuffers> restStore;
  std::span<const asio::const_buffer> rest = buffers;
  if (sent > 0) {
    size_t k = 0;
    for (const asio::const_buffer& b : buffers) {
      if (sent >= b.size()) {
        sent -= b.size();
        continue;
      }
      restStore[k++] = b + sent;
      sent = 0;
    }
    rest = std::span<const asio::const_buffer>(restStore.data(), k);
  }
  auto [ec, n] = co_await asio::async_write(socket_, rest, as_tuple(use_awaitable));
  if (ec) {
    if (ec == asio::error::eof) {
      writeErr_ = Error::eof();
      if (cancel_) cancel_->fire();
    } else {
      failWrite(ec.value());
    }
  }
  co_return writeErr_;
}

void Connection::armWait(bool speculative) {
  waiting_ = true;
  ++refs_;  // the wait's own, taken back when it completes
  readiness_.conn = this;
  readiness_.ec_ = boost::system::error_code();
  readiness_.didRead = false;
  // Speculative: when the loop has seen the socket readable since the last read that drained
  // it, the wait reads at once instead of being queued.
  reactor_.start_op(asio::detail::reactor::read_op, socket_.native_handle(),
                    SocketAccess::reactorData(socket_), &readiness_, false, speculative);
}

asio::detail::reactor_op::status Connection::performReadiness(asio::detail::reactor_op* base) {
  auto* op = static_cast<Readiness*>(base);
  Connection& c = *op->conn;
  if (c.waitFor_ == WaitFor::kWatch) {
    // Bytes that come while the handler runs (a pipelined request) stay in the socket, for the
    // connection to read after the handler; the wait stays queued, and whatever arrives later,
    // the end of the stream or a reset among it, signals it again. So the watch costs no
    // memory, however much arrives, and still sees the client go.
    if (c.peerGone()) return Readiness::done;
    c.readable_ = true;
    return Readiness::not_done;
  }
  if (c.waitFor_ != WaitFor::kRequest) return Readiness::done;
  ssize_t n = c.readNow(kMaxRequestHeadBytes);
  if (n == -EAGAIN || n == -EWOULDBLOCK) {
    // Nothing after all: an idle connection keeps no buffer while it waits.
    c.buf_.releaseIfEmpty();
    return Readiness::not_done;
  }
  if (n == -EINTR) return Readiness::done;  // the completion looks again
  op->didRead = true;
  op->result = n;
  return n > 0 && !c.readable_ && !c.troubleSeen() ? Readiness::done_and_exhausted
                                                   : Readiness::done;
}

bool Connection::peerGone() {
  // The hang-up of the reading side is raised once the client's end of the stream has
  // arrived, before the bytes ahead of it are read; a reset raises an error or a hang-up.
  pollfd p{socket_.native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Connection::troubleSeen() {
  // The loop raises the except flag for an event with an error or a hang-up (or urgent data)
  // and never for bytes alone; it was lowered when the connection started. A reset that came
  // with the last bytes leaves no count of its own (unlike an end of stream), so the flag is
  // what says that the socket may not be claimed drained.
  bool* flags = reactorTryFlags(socket_);
  return flags == nullptr || flags[asio::detail::reactor::except_op];
}

void Connection::completeReadiness(void* owner, asio::detail::scheduler_operation* base,
                                   const boost::system::error_code&, std::size_t) {
  auto* op = static_cast<Readiness*>(base);
  Ref self(op->conn, Ref::Adopt{});
  // Without an owner the event loop is being destroyed: only the wait's reference goes.
  if (owner) onReady(std::move(self));
}

void Connection::startWatch() {
  // Outside the handler's run the connection reads for itself (a body dropped after the
  // answer, the next request): a wait of the watch's, which stays queued while the client is
  // there, would hold up the reads queued behind it.
  if (!handlerRuns_ || waitFor_ == WaitFor::kDetached) return;
  waitFor_ = WaitFor::kWatch;
  if (!waiting_) armWait();
}

void Connection::stopWatch() {
  handlerRuns_ = false;
  if (waitFor_ == WaitFor::kWatch) waitFor_ = WaitFor::kNobody;
}

void Connection::detach() {
  waitFor_ = WaitFor::kDetached;
  // A wait still pending would otherwise travel with the socket to its new owner.
  boost::system::error_code ignored;
  if (waiting_) socket_.cancel(ignored);
}

void Connection::onReady(Ref self) {
  Connection& c = *self;
  c.waiting_ = false;
  const boost::system::error_code ec = c.readiness_.ec_;
  const bool didRead = c.readiness_.didRead;
  const ssize_t result = c.readiness_.result;
  if (ec == asio::error::operation_aborted) return;
  switch (c.waitFor_) {
    case WaitFor::kDetached:
      return;
    case WaitFor::kNobody:
      // Bytes the loop read are in the buffer, and readable_ says what that read saw.
      if (!didRead) c.readable_ = true;
      return;
    case WaitFor::kWatch:
      // The wait ends for the watch only when the client has gone; a readiness that came
      // while nobody watched (the watch started after it) is looked at here.
      if (!ec && !c.peerGone()) {
        c.readable_ = true;
        c.armWait();
        return;
      }
      // The end of the stream or an error: the client has gone. What is left to read says so
      // again to whoever reads next.
      c.waitFor_ = WaitFor::kNobody;
      c.readable_ = true;
      if (c.cancel_) c.cancel_->fire();
      return;
    case WaitFor::kRequest:
      // Closed, reset or being shut down: the connection ends here.
      if (ec) return;
      c.waitFor_ = WaitFor::kNobody;
      if (!didRead) {
        c.readable_ = true;
      } else if (result <= 0) {
        // The client closed or reset an idle connection: no request, no answer.
        c.closeNow();
        return;
      }
      spawnServe(std::move(self));
      return;
  }
}

void Connection::closeNow() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

awaitable<void> Connection::closeGracefully() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer linger(socket_.get_executor(), kLingerDelay);
  co_await linger.async_wait(as_tuple(use_awaitable));
  closeNow();
}

awaitable<void> Connection::refuse(std::string_view answer, bool lingering) {
  AsyncGate::Guard guard = writeGate_.tryAcquire();
  if (!guard) guard = co_await writeGate_.acquire();
  asio::const_buffer b(answer.data(), answer.size());
  co_await send(std::span(&b, 1));
  if (lingering) {
    co_await closeGracefully();
  } else {
    closeNow();
  }
}

void Connection::spawnServe(Ref self) {
  Connection* c = self.release();  // the serving task adopts the reference
  if (c->tasks_.handOver(c)) return;
  asio::co_spawn(c->socket_.get_executor(), serveTask(c, &c->tasks_),
                 [](std::exception_ptr e) { reportFailure("http: serving task", e); });
}

awaitable<void> Connection::serveTask(Connection* c, ServeTasks* tasks) {
  while (true) {
    {
      Ref keep(c);  // for the report, should serving fail
      Ref self(c, Ref::Adopt{});
      try {
        // Serves requests while bytes of them are at hand, then parks the connection. Written
        // here rather than as a coroutine of its own: that would be one more frame per request.
        bool parks = false;
        while (true) {
          bool more = co_await c->serveOne();
          if (!more) break;
          if (!c->buf_.empty()) continue;  // pipelined bytes
          if (!c->readable_) {
            parks = true;
            break;
          }
          // Readiness came while nobody waited for it: look without a trip through the loop.
          ssize_t n = c->readNow(kMaxRequestHeadBytes);
          if (n == 0 || (n < 0 && !wouldBlock(static_cast<int>(-n)))) {
            c->closeNow();
            break;
          }
          if (n < 0) {
            parks = true;
            break;
          }
        }
        if (parks) park(std::move(self));
      } catch (...) {
        reportFailure("http: panic serving " + c->remoteAddr_, std::current_exception());
        c->closeNow();
      }
    }
    if (tasks->full()) co_return;
    c = co_await tasks->next();
  }
}

void Connection::park(Ref self) {
  self->buf_.releaseIfEmpty();
  self->waitFor_ = WaitFor::kRequest;
  if (!self->waiting_) self->armWait();
}

void Connection::start(asio::any_io_executor executor, OwnedFd fd, bool ipv6, Handler& handler,
                       std::string remoteAddr) {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd.release(), ec);
  if (ec) return;
  Ref c(new Connection(std::move(socket), handler, std::move(remoteAddr)));
  // Not speculative: the first request is read when the loop reports it (a socket registered
  // with bytes waiting is reported too), not here. Connections accepted in a burst would
  // otherwise each take a read buffer before the first of them is served, and the buffers'
  // pool would keep that many.
  // Lowered here, raised by the loop for an error or a hang-up: see troubleSeen().
  if (bool* flags = reactorTryFlags(c->socket_)) flags[asio::detail::reactor::except_op] = false;
  c->waitFor_ = WaitFor::kRequest;
  c->armWait(false);
}

awaitable<bool> Connection::serveOne() {
  HeadScanner scanner;
  while (true) {
    HeadScanner::Status st = scanner.scan(buf_.view());
    if (st == HeadScanner::Status::kComplete) break;
    if (st == HeadScanner::Status::kTooLarge) {
      co_await refuse(refusalResponse(Refusal::kHeadTooLarge), true);
      co_return false;
    }
    Error e = co_await fill(kMaxRequestHeadBytes - buf_.size());
    if (e) {
      // A client that leaves before a request line has arrived gets no answer; one that stops
      // in the middle of a head gets the generic 400.
      if (e.is(Error::Kind::kEof) && !scanner.nothingYet(buf_.view())) {
        co_await refuse(refusalResponse(Refusal::kBadRequest), false);
      } else {
        closeNow();
      }
      co_return false;
    }
  }

  std::unique_ptr<Exchange> exchange(new Exchange);
  Request& req = exchange->req;
  ParsedHead parsed = parseRequestHead(
      buf_.view().substr(scanner.headStart(), scanner.headEnd() - scanner.headStart()), req);
  if (parsed.refusal != Refusal::kNone) {
    co_await refuse(refusalResponse(parsed.refusal), false);
    co_return false;
  }
  buf_.consume(scanner.headEnd());
  buf_.shrinkAfterLarge();
  req.remoteAddr = remoteAddr_;

  Cancellation& cancel = exchange->cancel;
  req.cancel = &cancel;
  RequestBody& body = exchange->body.emplace(*this, req);
  ServerResponse& response = exchange->response.emplace(*this, req, body, parsed);
  body.setResponse(&response);
  req.body = body.present() ? &body : nullptr;
  // Lifetime: cancel, body and response live as long as this frame; the pointer to the
  // cancellation is cleared on every way out of it, before they go.
  CurrentCancellation current(*this, cancel);

  HandlerResult result = HandlerResult::kReturned;
  if (parsed.expectationFailed) {
    response.header().set("Connection", "close");
    co_await response.writeHeader(417);
  } else if (std::string_view(req.method) == "OPTIONS" && std::string_view(req.requestUri) == "*") {
    result = co_await serveOptionsStar(response, req);
  } else {
    handlerRuns_ = true;
    if (!req.body) startWatch();
    try {
      result = co_await handler_.serve(response, req);
    } catch (const std::exception& e) {
      logDiagnostic("http: panic serving " + remoteAddr_ + ": " + e.what());
      result = HandlerResult::kAborted;
    }
  }

  stopWatch();
  cancel.fire();
  if (response.hijacked()) co_return false;  // the socket is the handler's now
  if (result == HandlerResult::kAborted) {
    closeNow();
    co_return false;
  }
  if (!response.finishNow()) co_await response.finish();
  if (writeErr_) {
    closeNow();
    co_return false;
  }
  if (response.closeAfter() || body.failed()) {
    if (body.present() && !body.sawEof()) {
      co_await closeGracefully();
    } else {
      closeNow();
    }
    co_return false;
  }
  co_return true;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kodaru::http
