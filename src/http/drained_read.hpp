// A socket read through Asio's reactor that never marks the socket drained. A short read was
// once taken for an empty socket, which lost an end of stream that came with the last bytes.
#pragma once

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
#include <cstddef>
#include <type_traits>
#include <utility>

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

// Asio reads a stream socket again after every successful receive ("speculatively"). A short
// TCP receive cannot stand for an empty socket: the peer's FIN or RST taken with the last
// bytes raises no further readiness event under edge-triggered epoll, and only a receive finds
// it. So every completed receive leaves the next read its first attempt.
template <class Handler, class IoExecutor>
class DrainedRecvOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainedRecvOp);

  DrainedRecvOp(ad::socket_type socket, asio::mutable_buffer buf, Handler& handler,
                const IoExecutor& ioEx)
      : reactor_op(boost::system::error_code(), &DrainedRecvOp::doPerform,
                   &DrainedRecvOp::doComplete),
        socket_(socket),
        buf_(buf),
        handler_(std::move(handler)),
        work_(handler_, ioEx) {}

  static status doPerform(reactor_op* base) {
    auto* o = static_cast<DrainedRecvOp*>(base);
    if (!ad::socket_ops::non_blocking_recv1(o->socket_, o->buf_.data(), o->buf_.size(), 0, true,
                                            o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    // Never reported as exhausting: an end of stream or a reset that arrived with the last
    // bytes goes with them into a short read, and no readiness event comes for it again, so
    // the next read must look at the socket before it waits or it would wait forever.
    return done;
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
  ad::socket_type socket_;
  asio::mutable_buffer buf_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

struct InitiateDrainedRead {
  template <class Handler>
  void operator()(Handler&& handler, tcp::socket* s, asio::mutable_buffer buf) const {
    using H = std::decay_t<Handler>;
    using IoExecutor = tcp::socket::executor_type;
    using Op = DrainedRecvOp<H, IoExecutor>;
    // A read that can be cancelled on its own is left to Asio, which wires that up.
    if (asio::get_associated_cancellation_slot(handler).is_connected()) {
      s->async_read_some(buf, std::forward<Handler>(handler));
      return;
    }
    auto& io = SocketAccess::implOf(*s);
    auto& impl = io.get_implementation();
    bool continuation = ::boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buf, handler, s->get_executor());
    // As Asio's own receive: an empty buffer completes at once, a closed socket with an
    // error; the service puts the descriptor in non-blocking mode for the reactor.
    ServiceAccess::startRead(io.get_service(), impl, p.p, continuation, buf.size() == 0);
    p.v = p.p = nullptr;
  }
};

}  // namespace drained_read_detail

// async_read_some for a TCP socket, completing with (error_code, size_t).
template <class Token>
auto asyncReadSomeDrained(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer buf,
                          Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      drained_read_detail::InitiateDrainedRead{}, token, &s, buf);
}

}  // namespace kodaru::http
