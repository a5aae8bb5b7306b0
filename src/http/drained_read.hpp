// A socket read through Asio's reactor that marks the socket drained after a short read only
// when neither an end of stream nor an error or hang-up can be waiting behind the bytes; and
// the switched-connection relay's read, which forwards what it receives in the same step.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "http/inq_recv.hpp"
#include "http/reactor_flags.hpp"

// Built on the reactor of this Boost release; a newer one needs this file checked against it.
static_assert(BOOST_VERSION >= 108100 && BOOST_VERSION < 109000);

namespace kodaru::http {

namespace drained_read_detail {

namespace asio = boost::asio;
namespace ad = boost::asio::detail;
using tcp = asio::ip::tcp;

// The socket's reactor registration, which its public interface does not show.
struct SocketAccess : tcp::socket {
  static auto& implOf(tcp::socket& s) { return s.*(&SocketAccess::impl_); }
};

// The socket service's own start of a reactor operation, which holds the reactor: looking the
// reactor up through the executor's context instead takes the service registry's lock and a
// type comparison on every read.
struct ServiceAccess : ad::reactive_socket_service<tcp> {
  static void startRead(ad::reactive_socket_service<tcp>& service,
                        ad::reactive_socket_service<tcp>::implementation_type& impl,
                        ad::reactor_op* op, bool continuation, bool noop) {
    (service.*(&ServiceAccess::start_op))(impl, ad::reactor::read_op, op, continuation, true, noop);
  }
};

// Where a relay's read forwards what it receives, and how that went for the last receive.
struct Forward {
  explicit Forward(tcp::socket* t) : to(t) {}
  tcp::socket* to;       // looked at before every send: once closed, nothing more goes
  size_t sent = 0;       // of the bytes the read completes with, how many went out
  bool blocked = false;  // the rest met a full socket
  int sendError = 0;     // a failed send's errno (EBADF for a closed `to`): the relay is over
};

// Asio reads a stream socket again after every successful receive ("speculatively"). A short
// TCP receive alone cannot stand for an empty socket: the peer's FIN or RST taken with the last
// bytes raises no further readiness event under edge-triggered epoll, and only a receive finds
// it. A short receive claims the socket drained (the next read then waits for readiness without
// a receive that would fail) only when the kernel counts nothing left, which rules out an
// unread FIN, and the loop's except flag is still low, which rules out an error or a hang-up
// reported for the socket since the flag was lowered (allowDrainClaims). Whatever arrives after
// the receive raises an event of its own.
//
// With a Forward, the operation also sends what it receives, inside the event loop's own
// handling of the socket's readiness, and stays queued for the next event after a claimed
// drain: a relayed message then costs one receive and one send, without a completion through
// the scheduler and a resumption of the relaying coroutine. It completes on a full read (a bulk
// transfer), a send that did not take everything, the end of the stream or an error.
template <class Handler, class IoExecutor>
class DrainedRecvOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainedRecvOp);

  DrainedRecvOp(ad::socket_type socket, asio::mutable_buffer buf, bool* flags, Forward* fwd,
                Handler& handler, const IoExecutor& ioEx)
      : reactor_op(boost::system::error_code(), &DrainedRecvOp::doPerform,
                   &DrainedRecvOp::doComplete),
        socket_(socket),
        buf_(buf),
        flags_(flags),
        fwd_(fwd),
        handler_(std::move(handler)),
        work_(handler_, ioEx) {}

  static status doPerform(reactor_op* base) {
    auto* o = static_cast<DrainedRecvOp*>(base);
    Forward* fwd = o->fwd_;
    if (fwd == nullptr) return o->receive();
    while (true) {
      fwd->sent = 0;
      fwd->blocked = false;
      status st = o->receive();
      if (st == not_done) {
        o->bytes_transferred_ = 0;
        return not_done;
      }
      if (o->ec_) return done;
      if (!forwardReceived(o->buf_.data(), o->bytes_transferred_, *fwd)) return done;
      if (o->bytes_transferred_ == o->buf_.size()) return done;
      if (st == done_and_exhausted) {
        // Everything went out and nothing is left: wait for the next event, still queued.
        o->bytes_transferred_ = 0;
        fwd->sent = 0;
        return not_done;
      }
      // A short receive that could not be taken for the last: look again.
    }
  }

  // One receive into the buffer, the outcome in ec_ and bytes_transferred_: not_done when
  // there was nothing, done_and_exhausted for a short receive that may claim the socket drained.
  status receive() {
    auto [n, inq] = recvWithInq(socket_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      bytes_transferred_ = 0;
      return done;
    }
    bytes_transferred_ = static_cast<size_t>(n);
    if (n == 0) {
      // The end stays for the next read to find again.
      ec_ = asio::error::eof;
      return done;
    }
    ec_ = boost::system::error_code();
    if (static_cast<size_t>(n) == buf_.size() || flags_ == nullptr ||
        flags_[ad::reactor::except_op]) {
      return done;
    }
    switch (inq) {
      case InqCount::kZero:
        return done_and_exhausted;
      case InqCount::kMore:
        return done;
      case InqCount::kAbsent:
        // A socket that does not report the count yet is asked to, once: the next short
        // reads can then tell.
        enableInq(socket_);
        return done;
    }
    return done;
  }

  // Sends data[0, n) to fwd.to without waiting; false when not all of it went.
  static bool forwardReceived(const void* data, size_t n, Forward& fwd) {
    const char* p = static_cast<const char*>(data);
    while (fwd.sent < n) {
      if (!fwd.to->is_open()) {
        fwd.sendError = EBADF;
        return false;
      }
      ssize_t m =
          ::send(fwd.to->native_handle(), p + fwd.sent, n - fwd.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (m > 0) {
        fwd.sent += static_cast<size_t>(m);
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        fwd.blocked = true;
        return false;
      } else {
        fwd.sendError = m < 0 ? errno : EPIPE;
        return false;
      }
    }
    return true;
  }

  static void doComplete(void* owner, ad::operation* base, const boost::system::error_code&,
                         std::size_t) {
    auto* o = static_cast<DrainedRecvOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler moves out before the operation's memory goes back to the allocator.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                         o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  static void enableInq(ad::socket_type socket) {
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  }

  ad::socket_type socket_;
  asio::mutable_buffer buf_;
  bool* flags_;   // the socket's registration's flags, or nullptr: no claim then
  Forward* fwd_;  // a relay's, or nullptr for a plain read
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

struct InitiateDrainedRead {
  template <class Handler>
  void operator()(Handler&& handler, tcp::socket* s, asio::mutable_buffer buf, Forward* fwd) const {
    using H = std::decay_t<Handler>;
    using IoExecutor = tcp::socket::executor_type;
    using Op = DrainedRecvOp<H, IoExecutor>;
    if (fwd) {
      fwd->sent = 0;
      fwd->blocked = false;
      fwd->sendError = 0;
    }
    // A read that can be cancelled on its own is left to Asio, which wires that up (a relay's
    // caller then forwards the bytes itself).
    if (asio::get_associated_cancellation_slot(handler).is_connected()) {
      s->async_read_some(buf, std::forward<Handler>(handler));
      return;
    }
    auto& io = SocketAccess::implOf(*s);
    auto& impl = io.get_implementation();
    bool continuation = ::boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buf, reactorTryFlags(*s), fwd, handler, s->get_executor());
    // As Asio's own receive: an empty buffer completes at once, a closed socket with an
    // error; the service puts the descriptor in non-blocking mode for the reactor.
    ServiceAccess::startRead(io.get_service(), impl, p.p, continuation, buf.size() == 0);
    p.v = p.p = nullptr;
  }
};

}  // namespace drained_read_detail

// Lets asyncReadSomeDrained claim `s` drained after a short read, by lowering the except flag
// of its registration with the loop. Only sound where the loop has taken no event for the
// socket since it was registered (right after assign, accept or connect on this thread,
// before the loop runs): an error or a hang-up reported before would be forgotten.
inline void allowDrainClaims(boost::asio::ip::tcp::socket& s) {
  if (bool* flags = reactorTryFlags(s)) flags[boost::asio::detail::reactor::except_op] = false;
}

// async_read_some for a TCP socket, completing with (error_code, size_t).
template <class Token>
auto asyncReadSomeDrained(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer buf,
                          Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      drained_read_detail::InitiateDrainedRead{}, token, &s, buf,
      static_cast<drained_read_detail::Forward*>(nullptr));
}

using RelayForward = drained_read_detail::Forward;

// A relay's read of `s`: what it receives goes on to fwd.to at once, and it completes, with
// (error_code, bytes of the last receive), only when the relaying task has something to do:
// fwd.sent of those bytes went out (the rest is the caller's to send, at once when not
// fwd.blocked), fwd.sendError ends the relay; a full buffer (n == its size) marks a bulk
// transfer. fwd must outlive the operation.
template <class Token>
auto asyncRelaySome(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer buf,
                    RelayForward& fwd, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      drained_read_detail::InitiateDrainedRead{}, token, &s, buf, &fwd);
}

}  // namespace kodaru::http
