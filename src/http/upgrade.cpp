// The switched-protocol and tunnel paths of the forwarder.
#include "http/upgrade.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/format.hpp"
#include "base/log.hpp"
#include "http/async_sync.hpp"
#include "http/drained_read.hpp"
#include "http/field_rules.hpp"
#include "http/proxy_error.hpp"
#include "http/splice.hpp"

namespace kodaru::http {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Reads go to user space first: a message that fits is relayed with one recv and one send,
// both inside the loop's handling of the socket's readiness, and a short recv lets the next
// read wait for the socket without another system call. A read that fills this buffer marks
// a bulk transfer, which then moves through a pipe instead.
constexpr size_t kReadSize = 16384;

// What the lingering close reads from the client, to throw away.
constexpr size_t kDiscardSize = 16384;

// A direction moving bulk through the pipe keeps to it through short bursts: a bulk stream in
// frames often has a frame's small head arrive alone (a WebSocket frame's head, then its large
// payload), and going back to reads for it would copy the start of every payload through user
// space with a read and a send of its own. Several short bursts in a row mean that the stream
// has turned into messages.
constexpr int kShortBurstsToMessages = 4;

void closeQuietly(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

// The first copier to end wakes the forwarding task; the second one lets it go on once both
// have let go of the sockets.
struct RelayState {
  RelayState(const asio::any_io_executor& ex, tcp::socket* c) : first(ex), both(ex), client(c) {}
  AsyncEvent first;
  AsyncEvent both;
  int ended = 0;
  tcp::socket* client;
  // An end of stream or an error seen on the client's side before the relay began to stop.
  bool clientEnded = false;
  // The relay is closing the sockets: the ends seen from now on are its own doing.
  bool stopping = false;
};

class CopierEnd {
 public:
  explicit CopierEnd(RelayState* st) : st_(st) {}
  ~CopierEnd() {
    if (!st_->stopping && endedAt_ == st_->client) st_->clientEnded = true;
    if (++st_->ended == 1) st_->first.set();
    if (st_->ended == 2) st_->both.set();
  }
  // The side whose end of stream or error ended the copying.
  void endedAt(tcp::socket* side) { endedAt_ = side; }

 private:
  RelayState* st_;
  tcp::socket* endedAt_ = nullptr;
};

awaitable<bool> writeAllTo(tcp::socket* to, std::string_view data) {
  if (data.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(*to, asio::buffer(data.data(), data.size()),
                                            as_tuple(use_awaitable));
  co_return !ec;
}

// A message usually fits into the socket's free room: a plain send takes it whole, and the
// relay goes back to reading without an asynchronous write's trip through the scheduler (which
// also costs a poll of the reactor). Leaves in `data` what did not fit; false on an error.
bool sendNow(tcp::socket* to, std::string_view& data) {
  while (!data.empty() && to->is_open()) {
    ssize_t m = ::send(to->native_handle(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (m > 0) {
      data.remove_prefix(static_cast<size_t>(m));
    } else if (m < 0 && errno == EINTR) {
      continue;
    } else {
      return m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return to->is_open();
}

enum class SpliceEnd {
  kDrained,      // the source has nothing more for now; everything taken has been written
  kSourceEnded,  // end of stream or an error on the source: stop copying
  kWriteFailed,  // an error on the destination, or a socket closed: stop copying
  kUnsupported,  // splice does not work for these descriptors; nothing has moved
};

// Moves what the source has through the pipe without copying it to user space. The pipe is
// drained completely before the next fill, so EAGAIN on a fill always means that the source
// has nothing.
awaitable<SpliceEnd> spliceAvailable(tcp::socket* from, tcp::socket* to, SplicePipe& pipe,
                                     size_t* moved) {
  *moved = 0;
  while (from->is_open() && to->is_open()) {
    ssize_t n = ::splice(from->native_handle(), nullptr, pipe.writeEnd(), nullptr, pipe.capacity(),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return SpliceEnd::kSourceEnded;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) co_return SpliceEnd::kDrained;
      co_return *moved == 0 && errno == EINVAL ? SpliceEnd::kUnsupported : SpliceEnd::kSourceEnded;
    }
    *moved += static_cast<size_t>(n);
    uint64_t written = 0;
    auto ec = co_await drainPipe(pipe, static_cast<size_t>(n), *to, &written);
    if (ec) co_return SpliceEnd::kWriteFailed;
  }
  co_return SpliceEnd::kWriteFailed;
}

awaitable<void> copyStream(tcp::socket* from, tcp::socket* to, std::string prefix,
                           std::shared_ptr<RelayState> st) {
  CopierEnd end(st.get());
  bool written = co_await writeAllTo(to, prefix);
  if (!written) {
    end.endedAt(to);
    co_return;
  }
  prefix = std::string();
  boost::system::error_code ec;
  from->native_non_blocking(true, ec);
  to->native_non_blocking(true, ec);
  auto buf = std::make_unique_for_overwrite<char[]>(kReadSize);
  SplicePipe pipe;
  bool canSplice = true;
  // While a bulk transfer lasts, readiness is awaited without reading, and the bytes go
  // through the pipe alone.
  bool bulk = false;
  int shortBursts = 0;
  while (true) {
    if (!bulk) {
      // Messages are forwarded inside the read itself; it comes back here for anything else.
      RelayForward fwd(to);
      auto [rec, n] = co_await asyncRelaySome(*from, asio::buffer(buf.get(), kReadSize), fwd,
                                              as_tuple(use_awaitable));
      if (fwd.sendError) {
        end.endedAt(to);
        co_return;
      }
      if (n > fwd.sent) {
        std::string_view rest(buf.get() + fwd.sent, n - fwd.sent);
        if ((!fwd.blocked && !sendNow(to, rest)) ||
            (!rest.empty() && !co_await writeAllTo(to, rest))) {
          end.endedAt(to);
          co_return;
        }
      }
      if (rec) {
        end.endedAt(from);
        co_return;
      }
      if (n < kReadSize || !canSplice) continue;
    } else {
      auto [wec] = co_await from->async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
      if (wec) {
        end.endedAt(from);
        co_return;
      }
    }
    if (!pipe.open()) {
      canSplice = false;
      bulk = false;
      continue;
    }
    size_t moved = 0;
    SpliceEnd r = co_await spliceAvailable(from, to, pipe, &moved);
    if (r == SpliceEnd::kSourceEnded || r == SpliceEnd::kWriteFailed) {
      end.endedAt(r == SpliceEnd::kSourceEnded ? from : to);
      co_return;
    }
    if (r == SpliceEnd::kUnsupported) canSplice = false;
    if (r == SpliceEnd::kDrained && moved >= kReadSize) {
      bulk = true;
      shortBursts = 0;
    } else if (!bulk || !canSplice || ++shortBursts >= kShortBurstsToMessages) {
      bulk = false;
    }
  }
}

// The watcher of a switched connection: a cancelled request closes the upstream side, and
// the end of the handling closes it in any case.
class UpstreamWatcher {
 public:
  UpstreamWatcher(Cancellation* cancel, tcp::socket* upstream)
      : cancel_(cancel), upstream_(upstream) {
    if (cancel_) id_ = cancel_->onFire([s = upstream_] { closeQuietly(*s); });
  }
  ~UpstreamWatcher() {
    if (cancel_) cancel_->remove(id_);
    closeQuietly(*upstream_);
  }

 private:
  Cancellation* cancel_;
  tcp::socket* upstream_;
  uint64_t id_ = 0;
};

class SocketCloser {
 public:
  explicit SocketCloser(tcp::socket* s) : s_(s) {}
  ~SocketCloser() { closeQuietly(*s_); }

 private:
  tcp::socket* s_;
};

struct ReportCopierException {
  const char* task = "copier";
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logDiagnostic(std::string("http: upgrade relay ") + task + " failed: " + ex.what());
    }
  }
};

// Moves the connection out of `s` into a socket of its own: `s` is then closed, as far as its
// users go (what waits on it ends with an error, and nothing new can start), while the
// connection stays open. Null when the connection is broken already.
std::unique_ptr<tcp::socket> takeOver(tcp::socket& s) {
  boost::system::error_code ec;
  tcp::endpoint local = s.local_endpoint(ec);
  if (ec) return nullptr;
  int fd = s.release(ec);
  if (ec) return nullptr;
  auto out = std::make_unique<tcp::socket>(s.get_executor());
  out->assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return out;
}

enum class Discarded { kNothing, kSome, kEnded };

// Reads and throws away what the client's socket holds, until it has nothing more for now
// (the wait for readiness that follows then sees whatever arrives next), its end or an error.
Discarded discardInput(tcp::socket& s, char* buf) {
  Discarded got = Discarded::kNothing;
  while (true) {
    // MSG_TRUNC: TCP drops the bytes without copying them.
    ssize_t n = ::recv(s.native_handle(), buf, kDiscardSize, MSG_DONTWAIT | MSG_TRUNC);
    if (n > 0) {
      got = Discarded::kSome;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got;
    return Discarded::kEnded;
  }
}

// The close of a client's socket that the client has not ended: everything queued for the
// client goes out and then the end, while what the client still sends is read and thrown
// away, so that the close finds the receive queue empty and does not reset the connection
// (which would drop what the client has not taken yet). Owns the socket; destroying the task
// with its loop closes it too.
awaitable<void> lingerThenClose(std::unique_ptr<tcp::socket> s, LingerTimes times) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  boost::system::error_code ec;
  s->shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;  // reset meanwhile: nothing is left to deliver
  asio::steady_timer timer(s->get_executor());
  auto buf = std::make_unique_for_overwrite<char[]>(kDiscardSize);
  const auto limit = Clock::now() + times.limit;
  auto lastInput = Clock::now();
  while (true) {
    Discarded d = discardInput(*s, buf.get());
    if (d == Discarded::kEnded) co_return;
    auto now = Clock::now();
    if (d == Discarded::kSome) lastInput = now;
    auto until = std::min(lastInput + times.quiet, limit);
    if (now >= until) co_return;
    timer.expires_at(until);
    auto woke = co_await (s->async_wait(tcp::socket::wait_read, as_tuple(use_awaitable)) ||
                          timer.async_wait(as_tuple(use_awaitable)));
    if (woke.index() == 1) continue;  // the time is checked at the top, with the input drained
    if (std::get<0>(std::get<0>(woke))) co_return;
  }
}

awaitable<void> switchProtocols(ResponseWriter& w, Request& in, const ResponseHead& switched,
                                UpgradedConn up);

}  // namespace

std::string switchingHead(const ResponseHead& head, const Header& fields, std::string_view method) {
  std::string out = "HTTP/";
  out += std::to_string(head.protoMajor);
  out += '.';
  out += std::to_string(head.protoMinor);
  out += ' ';
  int code = head.status % 1000;
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += head.reason;
  out += "\r\n";
  if (method == "POST" || method == "PUT" || method == "PATCH") out += "Content-Length: 0\r\n";
  for (const Header::Field& f : fields) {
    if (fieldFlags(f.name) & kOwnedByResponseHead) continue;
    for (const std::string& v : f.values) {
      out += f.name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

awaitable<void> relayConnections(tcp::socket& client, std::string clientPrefix,
                                 tcp::socket& upstream, std::string upstreamPrefix,
                                 const Cancellation* cancel, LingerTimes linger) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>(ex, &client);
  // Both copiers hold plain pointers to the sockets: this frame outlives them (it waits for
  // both below).
  asio::co_spawn(ex, copyStream(&client, &upstream, std::move(clientPrefix), st),
                 ReportCopierException{});
  asio::co_spawn(ex, copyStream(&upstream, &client, std::move(upstreamPrefix), st),
                 ReportCopierException{});
  co_await st->first.wait();
  // Either side ending ends the relay; closing both makes the other copier stop. A client
  // that has not ended keeps its connection, out of the copiers' reach, for a lingering close.
  st->stopping = true;
  std::unique_ptr<tcp::socket> lingering;
  if (!st->clientEnded && !(cancel && cancel->fired())) lingering = takeOver(client);
  closeQuietly(client);
  closeQuietly(upstream);
  co_await st->both.wait();
  if (lingering) {
    asio::co_spawn(ex, lingerThenClose(std::move(lingering), linger),
                   ReportCopierException{"lingering close"});
  }
}

awaitable<void> serveUpgrade(ResponseWriter& w, Request& in, std::string requestedType,
                             UpstreamResponse& res) {
  std::string offered = upgradeType(res.head.header);
  Error check;
  if (!isPrintableAscii(offered)) {
    check = Error("backend tried to switch to invalid protocol " + quote(offered));
  } else if (!equalsIgnoreCase(offered, requestedType)) {
    check = Error("backend tried to switch protocol " + quote(offered) + " when " +
                  quote(requestedType) + " was requested");
  } else if (offered.empty()) {
    // Without an upgrade named in the 101 itself the connection is not ours to use both ways.
    check = Error("internal error: 101 switching protocols response with non-writable body");
  }
  if (check) {
    co_await res.close();
    co_await writeProxyError(w, check);
    co_return;
  }
  auto up = co_await res.takeConnection();
  if (!up) {
    co_await writeProxyError(w, up.error());
    co_return;
  }
  co_await switchProtocols(w, in, res.head, std::move(*up));
}

awaitable<void> serveTunnel(ResponseWriter& w, Request& in, UpstreamResponse& res) {
  // Whatever the answer said of its connection was about the exchange that ends here.
  removeHopByHopFields(res.head.header);
  auto up = co_await res.takeConnection();
  if (!up) {
    co_await writeProxyError(w, up.error());
    co_return;
  }
  co_await switchProtocols(w, in, res.head, std::move(*up));
}

namespace {

// Steps after the checks: take over the client connection, send the head, relay.
awaitable<void> switchProtocols(ResponseWriter& w, Request& in, const ResponseHead& switched,
                                UpgradedConn up) {
  tcp::socket& upstream = *up.socket;

  Hijacker* hijacker = findFacility<Hijacker>(&w);
  Result<Hijacked> hijacked = Error("feature not supported");
  if (hijacker) hijacked = co_await hijacker->hijack();

  UpstreamWatcher watcher(in.cancel, &upstream);

  if (!hijacked) {
    co_await writeProxyError(w, Error::wrap("Hijack failed on protocol switch", hijacked.error()));
    co_return;
  }
  SocketCloser closeClient(hijacked->socket.get());

  Header& h = w.header();
  h.merge(Header(switched.header));
  std::string head = switchingHead(switched, h, in.method);
  IoResult wr = co_await hijacked->writer->write(head);
  if (wr.err) {
    co_await writeProxyError(w, Error::wrap("response write", wr.err));
    co_return;
  }
  Error fe = co_await hijacked->writer->flush();
  if (fe) {
    co_await writeProxyError(w, Error::wrap("response flush", fe));
    co_return;
  }
  co_await relayConnections(*hijacked->socket, std::move(hijacked->readBuffer), upstream,
                            std::move(up.buffered), in.cancel);
}

}  // namespace

}  // namespace kodaru::http
