// The connection loop: request heads, the self-answered requests, the handler call, and what
// happens between requests (watching for the client, giving memory back while idle).
#include "http/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>

#include "base/log.hpp"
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

// Plain new and delete. Asio treats std::allocator as "use the thread's recycled blocks", so
// a distinct type is what asks for an allocation of exactly the right size.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  bool operator==(const ExactAllocator&) const { return true; }
};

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

}  // namespace

// Lives as long as any pending watch operation, so a completion that arrives after the
// connection is gone finds `conn` empty instead of a dangling pointer.
struct Connection::WatchState {
  Connection* conn = nullptr;
  uint64_t generation = 0;
  bool active = false;
  asio::cancellation_signal stop;
};

Connection::Connection(tcp::socket socket, Handler& handler, std::string remoteAddr)
    : socket_(std::move(socket)), handler_(handler), remoteAddr_(std::move(remoteAddr)) {}

Connection::~Connection() {
  if (watch_) {
    watch_->conn = nullptr;
    if (watch_->active) watch_->stop.emit(asio::cancellation_type::terminal);
  }
}

awaitable<Error> Connection::fill(size_t maxBytes) {
  std::span<char> room = buf_.space();
  if (room.size() > maxBytes) room = room.first(maxBytes);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                  as_tuple(use_awaitable));
  if (ec) {
    if (ec == asio::error::eof) co_return Error::eof();
    co_return Error::fromErrno(ec.value());
  }
  buf_.commit(n);
  co_return Error{};
}

awaitable<Error> Connection::send(std::span<const asio::const_buffer> buffers) {
  if (writeErr_) co_return writeErr_;
  auto [ec, n] = co_await asio::async_write(socket_, buffers, as_tuple(use_awaitable));
  if (ec) {
    writeErr_ = ec == asio::error::eof ? Error::eof() : Error::fromErrno(ec.value());
    if (cancel_) cancel_->fire();
  }
  co_return writeErr_;
}

void Connection::startWatch() {
  if (!watch_) {
    watch_ = std::make_shared<WatchState>();
    watch_->conn = this;
  }
  if (watch_->active || detached_) return;
  watch_->active = true;
  uint64_t generation = ++watch_->generation;
  std::shared_ptr<WatchState> state = watch_;
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_cancellation_slot(
                         watch_->stop.slot(), [state, generation](boost::system::error_code ec) {
                           onWatch(state, generation, ec);
                         }));
}

void Connection::stopWatch() {
  if (!watch_ || !watch_->active) return;
  watch_->active = false;
  ++watch_->generation;
  watch_->stop.emit(asio::cancellation_type::terminal);
}

void Connection::onWatch(const std::shared_ptr<WatchState>& state, uint64_t generation,
                         boost::system::error_code ec) {
  Connection* c = state->conn;
  if (!c || !state->active || state->generation != generation) return;
  if (ec == asio::error::operation_aborted) return;
  if (!ec) {
    std::span<char> room = c->buf_.space();
    ssize_t n = ::recv(c->socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      c->buf_.commit(static_cast<size_t>(n));
      state->active = false;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      state->active = false;
      c->startWatch();
      return;
    }
  }
  // The end of the stream or an error: the client has gone.
  state->active = false;
  if (c->cancel_) c->cancel_->fire();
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
  auto guard = co_await writeGate_.acquire();
  asio::const_buffer b(answer.data(), answer.size());
  co_await send(std::span(&b, 1));
  if (lingering) {
    co_await closeGracefully();
  } else {
    closeNow();
  }
}

void Connection::park(std::unique_ptr<Connection> self) {
  self->buf_.releaseIfEmpty();
  if (self->watch_ && !self->watch_->active) self->watch_.reset();
  Connection* c = self.get();
  // Its own allocation of exactly the operation's size: the thread's recycled blocks are
  // sized for bigger operations and would sit under every idle connection.
  c->socket_.async_wait(
      tcp::socket::wait_read,
      asio::bind_allocator(
          ExactAllocator<void>(), [self = std::move(self)](boost::system::error_code ec) mutable {
            // Closed, reset or being shut down: the connection ends here.
            if (ec) return;
            auto executor = self->socket_.get_executor();
            std::string remote = self->remoteAddr_;
            asio::co_spawn(executor, serve(std::move(self)), [remote](std::exception_ptr e) {
              reportFailure("http: panic serving " + remote, e);
            });
          }));
}

awaitable<void> Connection::serve(std::unique_ptr<Connection> self) {
  while (true) {
    bool more = co_await self->serveOne();
    if (!more) co_return;
    if (self->buf_.empty()) break;  // nothing pipelined: wait outside the coroutine
  }
  park(std::move(self));
}

void Connection::start(asio::any_io_executor executor, OwnedFd fd, bool ipv6, Handler& handler,
                       std::string remoteAddr) {
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd.release(), ec);
  if (ec) return;
  park(std::make_unique<Connection>(std::move(socket), handler, std::move(remoteAddr)));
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

  Request req;
  ParsedHead parsed = parseRequestHead(
      buf_.view().substr(scanner.headStart(), scanner.headEnd() - scanner.headStart()), req);
  if (parsed.refusal != Refusal::kNone) {
    co_await refuse(refusalResponse(parsed.refusal), false);
    co_return false;
  }
  buf_.consume(scanner.headEnd());
  req.remoteAddr = remoteAddr_;

  Cancellation cancel;
  req.cancel = &cancel;
  RequestBody body(*this, req);
  ServerResponse response(*this, req, body, parsed);
  body.setResponse(&response);
  req.body = body.present() ? &body : nullptr;
  // Lifetime: cancel, body and response live in this frame; the pointer to the cancellation
  // is cleared on every way out of it.
  CurrentCancellation current(*this, cancel);

  HandlerResult result = HandlerResult::kReturned;
  if (parsed.expectationFailed) {
    response.header().set("Connection", "close");
    co_await response.writeHeader(417);
  } else if (req.method == "OPTIONS" && req.requestUri == "*") {
    result = co_await serveOptionsStar(response, req);
  } else {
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
  co_await response.finish();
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
