// Upstream exchanges and the idle connection pool.
#include "http/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/format.hpp"
#include "base/log.hpp"
#include "http/async_sync.hpp"
#include "http/chunked.hpp"
#include "http/drained_read.hpp"
#include "http/field_rules.hpp"
#include "http/gzip.hpp"
#include "http/reactor_flags.hpp"
#include "http/request_writer.hpp"
#include "http/splice.hpp"

namespace kodaru::http {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kBodyBufferSize = 32768;
// How much input, in multiples of the caller's buffer, a read of a chunked body goes through
// without waiting: enough for one-byte chunks (six bytes each) to fill the buffer, while a
// flood of framing (long extensions around one-byte chunks) does not hold the worker.
constexpr size_t kGatherFactor = 8;

// Completion handler for spawned tasks: an escaped exception is reported, never swallowed.
struct ReportException {
  const char* task;
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logDiagnostic(std::string("http: ") + task + " failed: " + ex.what());
    } catch (...) {
      logDiagnostic(std::string("http: ") + task + " failed");
    }
  }
};

// Blocks kept per thread, by size, for the objects that every exchange makes and drops (its
// connection object, the exchange, the response and its body reader): taking one back costs a
// few instructions where the allocator costs a hundred or more. A thread keeps at most
// kCachedBlocks of each of up to kCachedSizes sizes; its blocks go back to the allocator when it
// ends.
constexpr size_t kCachedBlocks = 32;
constexpr size_t kCachedSizes = 6;

struct BlockCaches {
  struct Cache {
    size_t size = 0;  // 0 while unused
    size_t count = 0;
    std::array<void*, kCachedBlocks> blocks{};
  };
  std::array<Cache, kCachedSizes> caches;
  ~BlockCaches();
};

// Set once a thread's caches are gone (it is ending): blocks freed after that go straight to
// the allocator.
thread_local bool blockCachesGone = false;
thread_local BlockCaches blockCaches;

BlockCaches::~BlockCaches() {
  blockCachesGone = true;
  for (Cache& c : caches) {
    while (c.count > 0) ::operator delete(c.blocks[--c.count]);
  }
}

void* cachedAllocate(size_t size) {
  if (!blockCachesGone) {
    for (BlockCaches::Cache& c : blockCaches.caches) {
      if (c.size != size) continue;
      if (c.count > 0) return c.blocks[--c.count];
      break;
    }
  }
  return ::operator new(size);
}

void cachedFree(void* p, size_t size) {
  if (!blockCachesGone) {
    for (BlockCaches::Cache& c : blockCaches.caches) {
      if (c.size == 0) c.size = size;
      if (c.size != size) continue;
      if (c.count < kCachedBlocks) {
        c.blocks[c.count++] = p;
        return;
      }
      break;
    }
  }
  ::operator delete(p);
}

// For std::allocate_shared: single objects come from the cache.
template <class T>
struct CachedAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  CachedAllocator() = default;
  template <class U>
  CachedAllocator(const CachedAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(cachedAllocate(sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      cachedFree(p, sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  friend bool operator==(const CachedAllocator&, const CachedAllocator&) { return true; }
};

// Class-specific allocation through the cache, as a base of the class T itself.
template <class T>
struct CachedAllocation {
  static void* operator new(size_t size) {
    return size == sizeof(T) ? cachedAllocate(size) : ::operator new(size);
  }
  static void operator delete(void* p, size_t size) {
    if (size == sizeof(T)) {
      cachedFree(p, size);
    } else {
      ::operator delete(p);
    }
  }
};

Error systemError(std::string_view step, const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error::wrap(step, Error::eof());
  return Error::wrap(step, Error::fromErrno(ec.value()));
}

// A pooled connection that the peer closed (or that carries unsolicited bytes) must not be
// used: a non-blocking peek tells without consuming anything.
bool stillUsable(tcp::socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void closeQuietly(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

// Asio keeps a socket's descriptor state to itself; this reaches it through the protected
// member of the socket class.
struct SocketAccess : tcp::socket {
  static auto& impl(tcp::socket& s) { return (s.*&SocketAccess::impl_).get_implementation(); }
};

// Adopts a descriptor this process created non-blocking and never duplicated. Telling the
// socket object so spares the ioctl it would issue before its first asynchronous operation,
// and the epoll_ctl it would issue at close for a descriptor that might live on elsewhere
// (closing the only reference takes it out of the epoll set anyway). The registration is
// fresh, with no event taken for it yet: reads may claim the socket drained from here on.
void assignOwned(tcp::socket& s, const tcp& protocol, int fd, boost::system::error_code& ec) {
  s.assign(protocol, fd, ec);
  if (ec) return;
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketAccess::impl(s).state_;
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
  allowDrainClaims(s);
}

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// The reactor's per-socket flag that lets the next read try the socket at once before it
// waits. It is private to the reactor: an explicit instantiation may name it, and hands out a
// pointer to it. Tied to this Asio version, where the member has been checked.
using ReactorState = asio::detail::epoll_reactor::descriptor_state;
using TrySpeculative = bool (ReactorState::*)[asio::detail::epoll_reactor::max_ops];
TrySpeculative trySpeculativeMember();
template <TrySpeculative M>
struct TrySpeculativeAccess {
  friend TrySpeculative trySpeculativeMember() { return M; }
};
template struct TrySpeculativeAccess<&ReactorState::try_speculative_>;

// A response to a request just sent is (nearly) never there yet, so the read's own first
// attempt would be a recv that fails with EAGAIN. Without the flag the read waits for the
// socket's readiness at once. Only sound when this thread has not run the reactor since the
// socket was last found with nothing to read (a readiness event taken then, with no read
// waiting, would not come again); the reactor runs on this thread alone.
void skipSpeculativeRead(tcp::socket& s) {
  ReactorState* state = SocketAccess::impl(s).reactor_data_;
  if (state) (state->*trySpeculativeMember())[asio::detail::epoll_reactor::read_op] = false;
}
#endif

}  // namespace

bool* reactorTryFlags(tcp::socket& s) {
#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  ReactorState* state = SocketAccess::impl(s).reactor_data_;
  return state ? (state->*trySpeculativeMember()) : nullptr;
#else
  (void)s;
  return nullptr;
#endif
}

namespace {

#if !(BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
      !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT))
void skipSpeculativeRead(tcp::socket&) {}
#endif

// readSomeNow's direct attempt, for callers that wait in their own frame: true when it settled
// the read (bytes, end of stream or an error in ec and n).
bool recvNow(tcp::socket& s, std::span<char> buf, bool drained, boost::system::error_code& ec,
             size_t& n) {
  if (drained || buf.empty() || !s.is_open()) return false;
  ssize_t got = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
  if (got > 0) {
    ec = {};
    n = static_cast<size_t>(got);
    return true;
  }
  n = 0;
  if (got == 0) {
    ec = asio::error::eof;
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  ec = boost::system::error_code(errno, boost::system::system_category());
  return true;
}

// The read through the reactor once nothing was waiting.
auto readWaiting(tcp::socket& s, std::span<char> buf) {
  return asyncReadSomeDrained(s, asio::buffer(buf.data(), buf.size()), as_tuple(use_awaitable));
}

// Reads what is already waiting at once; goes through the reactor only when nothing is. While
// a body streams in, bytes are nearly always waiting, and an asynchronous read would pass
// every buffer through the scheduler (another epoll_wait and a handler post) for nothing.
// After a read that had to wait and then left room in the buffer, bytes come in bursts with
// waits between (an event stream's events): the next burst is seldom there yet, and the
// asynchronous read's own first attempt is the only look needed, rather than a second failed
// recv ahead of it. A body that streams in keeps reading directly.
awaitable<std::tuple<boost::system::error_code, size_t>> readSomeNow(tcp::socket& s,
                                                                     std::span<char> buf,
                                                                     bool& drained) {
  boost::system::error_code ec;
  size_t n = 0;
  if (recvNow(s, buf, drained, ec, n)) co_return std::tuple(ec, n);
  std::tie(ec, n) = co_await readWaiting(s, buf);
  drained = !ec && n < buf.size();
  co_return std::tuple(ec, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connections and the idle pool

// Received bytes not yet consumed, in one growing allocation that is never zero-filled.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  // A moved-from buffer is empty, with no room.
  ByteBuffer(ByteBuffer&& o) noexcept
      : data_(std::move(o.data_)),
        cap_(std::exchange(o.cap_, 0)),
        begin_(std::exchange(o.begin_, 0)),
        end_(std::exchange(o.end_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    data_ = std::move(o.data_);
    cap_ = std::exchange(o.cap_, 0);
    begin_ = std::exchange(o.begin_, 0);
    end_ = std::exchange(o.end_, 0);
    return *this;
  }

  std::string_view pending() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ >= end_) begin_ = end_ = 0;
  }
  // Space for n more bytes behind the pending ones.
  std::span<char> prepare(size_t n);
  void commit(size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

std::span<char> ByteBuffer::prepare(size_t n) {
  if (begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ - end_ < n) {
    size_t cap = std::max(cap_ * 2, end_ + n);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
    data_ = std::move(grown);
    cap_ = cap;
  }
  return {data_.get() + end_, n};
}

struct UpstreamConn : CachedAllocation<UpstreamConn> {
  // Taken by reference: each socket moved by value costs a move and a destruction more.
  UpstreamConn(tcp::socket&& s, std::string&& k, bool r)
      : socket(std::move(s)), key(std::move(k)), reused(r) {}
  UpstreamConn(tcp::socket&& s, const std::string& k, ByteBuffer&& b)
      : socket(std::move(s)), key(k), buf(std::move(b)), reused(true) {}

  std::string_view pending() const { return buf.pending(); }
  void consume(size_t n) { buf.consume(n); }

  tcp::socket socket;
  std::string key;
  ByteBuffer buf;
  bool reused;
  bool drained = false;  // the last body read waited, then left room in the buffer
  // Found with nothing to read (the liveness peek, or a connect that did not wait), and this
  // thread has not run the reactor since.
  bool quiet = false;
};

// An idle connection keeps its (empty) read buffer, so that the next exchange on it does
// not allocate one again.
struct IdleEntry {
  IdleEntry(tcp::socket s, std::string k, ByteBuffer b, std::chrono::steady_clock::time_point d,
            const void* c)
      : socket(std::move(s)), key(std::move(k)), buf(std::move(b)), deadline(d), context(c) {}
  tcp::socket socket;
  std::string key;
  ByteBuffer buf;
  std::chrono::steady_clock::time_point deadline;
  const void* context;  // contextOf(socket's executor), kept by a spare node as well
};

// The io_context an executor runs on, or null for another kind of executor. Connections are
// told apart by it (does one live on this thread?) with a pointer comparison, where comparing
// two type-erased executors goes through their type checks each time.
const void* contextOf(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io ? &io->context() : nullptr;
}

// Whether a socket known by its context and an executor run on the same io_context: by the
// contexts when both are known, else by the executors themselves.
bool sameContext(const void* context, const tcp::socket& s, const void* exContext,
                 const asio::any_io_executor& ex) {
  if (context && exContext) return context == exContext;
  return const_cast<tcp::socket&>(s).get_executor() == ex;
}

// Closes the idle connections of one executor once their time is up. One timer per worker
// rather than one per connection: arming and cancelling a timer on every exchange costs two
// timerfd_settime calls. The pending wait owns it, and it lets go of itself when the worker
// has no idle connection left, so no timer outlives the io_context that runs it.
struct IdleSweeper {
  explicit IdleSweeper(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
};

struct Pool : std::enable_shared_from_this<Pool> {
  Pool(size_t perTarget, size_t total, std::chrono::milliseconds timeout)
      : maxPerTarget(perTarget), maxTotal(total), idleTimeout(timeout) {}

  std::unique_ptr<UpstreamConn> take(const std::string& key, const asio::any_io_executor& ex);
  // Keeps the connection's socket and buffer (leaving it with a closed socket) or, when the
  // target already has its share of idle connections, closes it right here. Runs on the
  // connection's own executor.
  void put(UpstreamConn& conn);
  // On the sweeper's own executor: closes what has expired and waits for the next deadline.
  void sweep(const std::shared_ptr<IdleSweeper>& sweeper);
  static void armSweeper(std::shared_ptr<IdleSweeper> sweeper, std::weak_ptr<Pool> pool,
                         std::chrono::steady_clock::time_point at);
  // Empties the pool; with `forever` it also stays closed to returning connections.
  void closeAll(bool forever);
  size_t count(const std::string* key) const;

  const size_t maxPerTarget;
  const size_t maxTotal;
  const std::chrono::milliseconds idleTimeout;

  mutable std::mutex mu;
  std::list<IdleEntry> idle;  // least recently used first
  // Nodes of entries taken out, their socket and buffer moved away: put reuses one rather
  // than allocating a node on every exchange. Never more than idle has held at once.
  std::list<IdleEntry> spare;
  // Idle connections per target. A target's count stays when it drops to zero: there are a
  // handful of targets, and erasing it would cost an allocation on every round. A few entries
  // are compared in less time than a key is hashed.
  std::vector<std::pair<std::string, size_t>> perKey;
  size_t* findCount(const std::string& key) {
    for (auto& [k, n] : perKey) {
      if (k == key) return &n;
    }
    return nullptr;
  }
  size_t& countFor(const std::string& key) {
    if (size_t* n = findCount(key)) return *n;
    return perKey.emplace_back(key, 0).second;
  }
  // The armed sweepers, one per executor at most, found by their executor without touching
  // the reference counts.
  struct ArmedSweeper {
    asio::any_io_executor executor;
    const void* context;  // contextOf(executor)
    std::weak_ptr<IdleSweeper> sweeper;
  };
  std::vector<ArmedSweeper> sweepers;
  bool closed = false;
};

namespace {

// Closes the socket of an entry that has left the pool, on the thread that owns it.
void disposeSocket(tcp::socket s) {
  auto ex = s.get_executor();
  asio::post(ex, [s = std::move(s)]() mutable { closeQuietly(s); });
}

}  // namespace

std::unique_ptr<UpstreamConn> Pool::take(const std::string& key, const asio::any_io_executor& ex) {
  std::optional<tcp::socket> socket;
  ByteBuffer buf;
  const void* exContext = contextOf(ex);
  {
    std::lock_guard lock(mu);
    size_t* count = findCount(key);
    if (!count || *count == 0) return nullptr;
    auto pick = idle.end();
    // Most recently used first, preferring a connection that already lives on this thread.
    for (auto it = idle.end(); it != idle.begin();) {
      --it;
      if (it->key != key) continue;
      if (pick == idle.end()) pick = it;
      if (sameContext(it->context, it->socket, exContext, ex)) {
        // One of this thread's: its socket and buffer go straight into the connection.
        --*count;
        auto conn = std::make_unique<UpstreamConn>(std::move(it->socket), key, std::move(it->buf));
        spare.splice(spare.end(), idle, it);
        return conn;
      }
    }
    if (pick == idle.end()) return nullptr;
    --*count;
    socket.emplace(std::move(pick->socket));
    buf = std::move(pick->buf);
    spare.splice(spare.end(), idle, pick);
  }
  // Another worker's connection: move the descriptor over here.
  boost::system::error_code ec;
  tcp protocol = SocketAccess::impl(*socket).protocol_;
  int fd = socket->release(ec);
  tcp::socket moved(ex);
  if (!ec) assignOwned(moved, protocol, fd, ec);
  if (ec) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<UpstreamConn>(std::move(moved), key, std::move(buf));
}

void Pool::put(UpstreamConn& conn) {
  auto deadline = std::chrono::steady_clock::now() + idleTimeout;
  std::list<IdleEntry> victims;
  std::shared_ptr<IdleSweeper> arm;
  bool kept = false;
  {
    std::lock_guard lock(mu);
    size_t& count = countFor(conn.key);
    if (!closed && count < maxPerTarget) {
      kept = true;
      const asio::any_io_executor& connEx = conn.socket.get_executor();
      const void* connContext = contextOf(connEx);
      // A spare node is reused only when its (moved-from) socket belongs to the same
      // io_context, so that the move below stays within one socket service.
      if (!spare.empty() &&
          sameContext(spare.back().context, spare.back().socket, connContext, connEx)) {
        IdleEntry& e = spare.back();
        e.socket = std::move(conn.socket);
        e.key = conn.key;
        e.buf = std::move(conn.buf);
        e.deadline = deadline;
        e.context = connContext;
        idle.splice(idle.end(), spare, std::prev(spare.end()));
      } else {
        idle.emplace_back(std::move(conn.socket), conn.key, std::move(conn.buf), deadline,
                          connContext);
      }
      ++count;
      if (idle.size() > maxTotal) {
        victims.splice(victims.end(), idle, idle.begin());
        --countFor(victims.front().key);
      }
      // This worker's sweeper, if armed, fires no later than this entry's deadline (entries
      // only get later); a fresh one is armed here otherwise.
      const auto& ex = idle.back().socket.get_executor();
      auto mine = std::find_if(sweepers.begin(), sweepers.end(), [&](const ArmedSweeper& a) {
        return a.context && connContext ? a.context == connContext : a.executor == ex;
      });
      // One whose io_context went away without a sweep has expired.
      if (mine != sweepers.end() && mine->sweeper.expired()) {
        sweepers.erase(mine);
        mine = sweepers.end();
      }
      if (mine == sweepers.end()) {
        arm = std::make_shared<IdleSweeper>(ex);
        sweepers.push_back(ArmedSweeper{ex, connContext, arm});
      }
    }
  }
  // A surplus connection is closed at once, here on its own thread.
  if (!kept) closeQuietly(conn.socket);
  // put runs on the connection's own executor, which is the sweeper's.
  if (arm) armSweeper(std::move(arm), weak_from_this(), deadline);
  for (IdleEntry& v : victims) disposeSocket(std::move(v.socket));
}

void Pool::armSweeper(std::shared_ptr<IdleSweeper> sweeper, std::weak_ptr<Pool> pool,
                      std::chrono::steady_clock::time_point at) {
  IdleSweeper& sw = *sweeper;
  sw.timer.expires_at(at);
  sw.timer.async_wait([sweeper = std::move(sweeper),
                       pool = std::move(pool)](const boost::system::error_code& ec) mutable {
    auto p = pool.lock();
    if (ec || !p) return;
    p->sweep(sweeper);
  });
}

void Pool::sweep(const std::shared_ptr<IdleSweeper>& sweeper) {
  std::list<IdleEntry> expired;
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      IdleEntry& e = *it;
      if (e.socket.get_executor() != sweeper->executor) {
        ++it;
        continue;
      }
      if (e.deadline <= now) {
        --countFor(e.key);
        auto after = std::next(it);
        expired.splice(expired.end(), idle, it);
        it = after;
        continue;
      }
      if (!next || e.deadline < *next) next = e.deadline;
      ++it;
    }
    if (!next) {
      // Nothing left to watch on this executor: the sweeper ends with this handler, and the
      // next connection put back here arms a new one.
      std::erase_if(sweepers, [&](const ArmedSweeper& a) {
        return a.sweeper.expired() || a.executor == sweeper->executor;
      });
    }
  }
  for (auto& e : expired) closeQuietly(e.socket);
  if (next) armSweeper(sweeper, weak_from_this(), *next);
}

void Pool::closeAll(bool forever) {
  std::list<IdleEntry> all;
  {
    std::lock_guard lock(mu);
    closed = closed || forever;
    all.swap(idle);
    perKey.clear();
  }
  for (auto& e : all) disposeSocket(std::move(e.socket));
}

size_t Pool::count(const std::string* key) const {
  std::lock_guard lock(mu);
  if (!key) return idle.size();
  // count() is const: the lookup walks the entries itself.
  for (const auto& [k, n] : perKey) {
    if (k == *key) return n;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Dialling

namespace {

struct DialWatch {
  bool done = false;
  bool timedOut = false;
  bool canceled = false;
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
  void stop() {
    if (socket) closeQuietly(*socket);
    if (resolver) resolver->cancel();
  }
};

void setConnectionOptions(tcp::socket& s, const TransportConfig& cfg) {
  int fd = s.native_handle();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &cfg.keepAliveIdleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &cfg.keepAliveIntervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cfg.keepAliveProbes, sizeof(int));
}

std::string endpointText(const tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

// Waits for a connect in progress to end and returns its outcome (an errno value).
awaitable<int> finishConnect(tcp::socket& s) {
  auto [wec] = co_await s.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable));
  if (wec) co_return wec.value();
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) co_return errno;
  co_return soError;
}

// Starts a non-blocking connect and returns its outcome when it is known at once, or
// EINPROGRESS. On loopback the handshake has nearly always completed by the time the first
// connect returns: a second call then reports the result (0, or the connection's error)
// without a wait through the reactor. With `once` there is no second call: the caller learns
// the outcome otherwise.
int startConnect(int fd, const tcp::endpoint& ep, bool once) {
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (once) return EINPROGRESS;
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return 0;
  if (errno == EALREADY || errno == EINPROGRESS || errno == EINTR) return EINPROGRESS;
  if (errno == EISCONN) return 0;
  return errno;
}

// The time-out and the request's cancellation, armed only once a dial has to wait.
class DialGuard {
 public:
  DialGuard(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline,
            Cancellation* cancel)
      : ex_(ex), deadline_(deadline), cancel_(cancel) {}
  ~DialGuard() {
    if (!watch_) return;
    watch_->done = true;
    watch_->socket = nullptr;
    watch_->resolver = nullptr;
    timer_->cancel();
    if (cancel_) cancel_->remove(cancelId_);
  }
  DialGuard(const DialGuard&) = delete;
  DialGuard& operator=(const DialGuard&) = delete;

  DialWatch& arm() {
    if (watch_) return *watch_;
    watch_ = std::make_shared<DialWatch>();
    timer_.emplace(ex_);
    timer_->expires_at(deadline_);
    timer_->async_wait([watch = watch_](const boost::system::error_code& ec) {
      if (ec || watch->done) return;
      watch->timedOut = true;
      watch->stop();
    });
    if (cancel_) {
      cancelId_ = cancel_->onFire([watch = watch_] {
        if (watch->done) return;
        watch->canceled = true;
        watch->stop();
      });
    }
    return *watch_;
  }

 private:
  asio::any_io_executor ex_;
  std::chrono::steady_clock::time_point deadline_;
  Cancellation* cancel_;
  uint64_t cancelId_ = 0;
  std::shared_ptr<DialWatch> watch_;
  std::optional<asio::steady_timer> timer_;
};

// The address that host spells in numbers, if it does. Parsing the text is a good part of a
// dial's own work (an IPv6 attempt comes first), and with at most two idle connections kept,
// a busy server dials anew for about a third of its requests, always the same host: each
// thread keeps the last address it parsed.
bool numericAddress(const std::string& host, asio::ip::address& out) {
  thread_local std::string lastHost;
  thread_local asio::ip::address lastAddress;
  if (!lastHost.empty() && host == lastHost) {
    out = lastAddress;
    return true;
  }
  boost::system::error_code ec;
  asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  // A zone given by interface name is looked up anew each time, as before.
  if (!addr.is_v6() || addr.to_v6().scope_id() == 0) {
    lastHost = host;
    lastAddress = addr;
  }
  out = addr;
  return true;
}

// Connects to host:port within the time-out; the request's cancellation stops it. `first`,
// when not empty, is what the connection is to carry first: it is sent as soon as the connect
// has started, and *sent tells how much of it went; `waited` tells whether the dial waited.
awaitable<Result<tcp::socket>> dialTcp(asio::any_io_executor ex, std::string host, std::string port,
                                       const TransportConfig& cfg, Cancellation* cancel,
                                       bool* waited, std::span<const char> first, size_t* sent) {
  *waited = false;
  *sent = 0;
  DialGuard guard(ex, std::chrono::steady_clock::now() + cfg.dialTimeout, cancel);

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  asio::ip::address addr;
  uint16_t portNum = static_cast<uint16_t>(std::atoi(port.c_str()));
  if (numericAddress(host, addr)) {
    endpoints.emplace_back(addr, portNum);
  } else {
    *waited = true;
    DialWatch& watch = guard.arm();
    tcp::resolver resolver(ex);
    watch.resolver = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(host, port, as_tuple(use_awaitable));
    watch.resolver = nullptr;
    if (watch.canceled) co_return Error::canceled();
    if (watch.timedOut) co_return Error::timeout("dial tcp " + host + ":" + port + ": i/o timeout");
    if (rec) {
      std::string why = rec == asio::error::host_not_found ? "no such host" : rec.message();
      co_return Error("dial tcp: lookup " + host + ": " + why);
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return Error("dial tcp: lookup " + host + ": no such host");
  }

  Error last;
  for (const tcp::endpoint& ep : endpoints) {
    int fd = ::socket(ep.address().is_v6() ? AF_INET6 : AF_INET,
                      SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      co_return Error::wrap("dial tcp " + endpointText(ep), Error::system("socket", errno));
    }
    tcp::socket s(ex);
    assignOwned(s, ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return Error::wrap("dial tcp " + endpointText(ep), Error::system("socket", ec.value()));
    }
    int err = startConnect(fd, ep, !first.empty());
    bool optionsSet = false;
    if (err == EINPROGRESS && !first.empty()) {
      // The first bytes tell how the connect went, in place of a second connect call: they
      // go when it has completed (as on loopback it nearly always has), fail with its error
      // when it failed, and meet EAGAIN while it is still under way.
      setConnectionOptions(s, cfg);
      optionsSet = true;
      ssize_t n = ::send(fd, first.data(), first.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        *sent = static_cast<size_t>(n);
        co_return std::move(s);
      }
      err = (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ? errno
                                                                                 : EINPROGRESS;
    }
    if (err == EINPROGRESS) {
      *waited = true;
      DialWatch& watch = guard.arm();
      watch.socket = &s;
      err = co_await finishConnect(s);
      watch.socket = nullptr;
      if (watch.canceled) co_return Error::canceled();
      if (watch.timedOut)
        co_return Error::timeout("dial tcp " + endpointText(ep) + ": i/o timeout");
    }
    if (err == 0) {
      if (!optionsSet) setConnectionOptions(s, cfg);
      co_return std::move(s);
    }
    last = Error::wrap("dial tcp " + endpointText(ep), Error::system("connect", err));
  }
  co_return last;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One exchange: a request written and a response head read on one connection

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::unique_ptr<UpstreamConn> c, const asio::any_io_executor& ex)
      : executor(ex), conn(std::move(c)), writerEnded(ex), continueEvent(ex) {}

  // Cuts the exchange off: the connection is closed so that every pending read and write on
  // it ends (a head being read then ends with the error), and the writer is told to stop.
  void abort(const Error& e, bool stopWriter = true) {
    if (!aborted) aborted = e;
    closeQuietly(conn->socket);
    if (stopWriter) requestWriterStop();
    continueEvent.set();
  }

  void watch(Cancellation* c) {
    if (!c) return;
    cancel = c;
    cancelId = c->onFire([weak = weak_from_this()] {
      if (auto x = weak.lock()) x->abort(Error::canceled());
    });
  }
  void unwatch() {
    if (cancel) cancel->remove(cancelId);
    cancel = nullptr;
  }

  // The emitted signal cancels the operation the writer waits in; the flag catches a writer
  // that is between operations (resumed but not yet run), which a signal would miss.
  void requestWriterStop() {
    if (!writerRunning) return;
    stopRequested = true;
    writerStop.emit(asio::cancellation_type::terminal);
  }

  // Stops a writer that is still running and waits until it has let go of the request.
  awaitable<void> stopWriter(bool closeConnection) {
    if (!writerRunning) co_return;
    if (closeConnection) closeQuietly(conn->socket);
    requestWriterStop();
    co_await writerEnded.wait();
  }

  // Ends a failed exchange: nothing of it is reused.
  awaitable<void> discard() {
    unwatch();
    closeQuietly(conn->socket);
    co_await stopWriter(true);
  }

  // Sends what the socket takes at once, without a trip through the scheduler; data keeps
  // the rest. The error of a failed send, if any.
  Error sendNow(std::span<const char>& data) {
    if (data.empty() || !conn->socket.is_open()) return Error{};
    ssize_t n =
        ::send(conn->socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return systemError("write request",
                         boost::system::error_code(errno, boost::system::system_category()));
    }
    return Error{};
  }

  // What sendNow left, through the reactor.
  awaitable<Error> writeRest(std::span<const char> data) {
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(data.data(), data.size()),
                                              as_tuple(use_awaitable));
    if (aborted) co_return aborted;
    if (ec) co_return systemError("write request", ec);
    co_return Error{};
  }

  awaitable<Error> writeAll(std::span<const char> data) {
    if (stopRequested) co_return Error::canceled();
    if (Error e = sendNow(data)) co_return e;
    if (data.empty()) co_return Error{};
    co_return co_await writeRest(data);
  }

  asio::any_io_executor executor;
  std::unique_ptr<UpstreamConn> conn;
  Cancellation* cancel = nullptr;
  uint64_t cancelId = 0;
  Error aborted;

  // The request writer (a task of its own when the request has a body).
  bool writerRunning = false;
  bool stopRequested = false;  // checked by the writer before each operation
  Error writerError;
  bool bodyWithheld = false;  // the server answered before the body was sent
  AsyncEvent writerEnded;
  asio::cancellation_signal writerStop;

  // Some response byte has arrived.
  bool gotBytes = false;

  // "Expect: 100-continue": the writer holds the body back until an interim 100, a final
  // response (then the body is not sent) or the time-out.
  enum class Continue { kNone, kWaiting, kSend, kWithhold };
  Continue expect = Continue::kNone;
  AsyncEvent continueEvent;
};

namespace {

// Whatever ends the writer, the request is released.
class WriterEndOnExit {
 public:
  explicit WriterEndOnExit(Exchange* x) : x_(x) {}
  ~WriterEndOnExit() {
    x_->writerRunning = false;
    x_->writerEnded.set();
  }

 private:
  Exchange* x_;
};

// Reads response heads until the final one, relaying interim responses on the way. The
// size limit applies to each head on its own. Runs on the forwarding task itself: a request
// body goes out on a task of its own meanwhile, and an abort closes the socket under the read.
awaitable<Result<ResponseHead>> readResponseHead(Exchange* x, const InterimHandler& onInterim,
                                                 size_t limit) {
  UpstreamConn& c = *x->conn;
  size_t scanned = 0;
  while (true) {
    std::string_view pending = c.pending();
    size_t end = findHeadEnd(pending, scanned);
    if (end == 0) {
      if (pending.size() >= limit) {
        co_return Error("response head larger than " + std::to_string(limit) + " bytes");
      }
      size_t old = pending.size();
      std::span<char> room = c.buf.prepare(kReadChunk);
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(room.data(), room.size()),
                                                       as_tuple(use_awaitable));
      c.buf.commit(n);
      if (n > 0) x->gotBytes = true;
      if (x->aborted) co_return x->aborted;
      if (ec == asio::error::eof && old > 0) {
        co_return Error::wrap("read response", Error("unexpected EOF"));
      }
      if (ec) co_return systemError("read response", ec);
      continue;
    }
    if (end > limit) {
      co_return Error("response head larger than " + std::to_string(limit) + " bytes");
    }
    auto head = parseResponseHead(pending.substr(0, end));
    if (!head) co_return head.error();
    c.consume(end);
    scanned = 0;
    if (head->interim()) {
      if (head->status == 100 && x->expect == Exchange::Continue::kWaiting) {
        x->expect = Exchange::Continue::kSend;
        x->continueEvent.set();
      }
      if (onInterim && !x->aborted) co_await onInterim(*head);
      if (x->aborted) co_return x->aborted;
      continue;
    }
    if (x->expect == Exchange::Continue::kWaiting) {
      x->expect = Exchange::Continue::kWithhold;
      x->continueEvent.set();
    }
    co_return std::move(*head);
  }
}

// Copies the request body to the connection: exactly the declared length, or chunked with
// the request's trailer fields after the last chunk. A failure to read the body (the
// client's side) cuts the exchange off, since the server would wait for the rest forever.
awaitable<Error> copyRequestBody(std::shared_ptr<Exchange> x, Request* req, const Header* trailer) {
  auto buf = std::make_unique_for_overwrite<char[]>(kBodyBufferSize);
  bool chunked = req->contentLength < 0;
  int64_t remaining = req->contentLength;
  // A declared length goes from the client's socket to the server's by splice once the
  // bytes the front server had buffered have gone the ordinary way.
  DirectBodyReader* direct = !chunked && remaining >= kSpliceMinimum
                                 ? dynamic_cast<DirectBodyReader*>(req->body)
                                 : nullptr;
  SplicePipe pipe;
  while (chunked || remaining > 0) {
    if (direct && remaining < kSpliceMinimum) direct = nullptr;
    if (direct) {
      if (x->stopRequested) co_return Error::canceled();
      DirectSource src = co_await direct->beginDirectRead();
      if (src.socket && !pipe.open()) {
        direct->endDirectRead(0, {});
        src.socket = nullptr;
      }
      if (!src.socket) {
        if (!src.later) direct = nullptr;
      } else {
        // The body's gate is held only while bytes are taken from the client, as for a read:
        // the front server may have to take (and drop) the rest while the server is not
        // reading.
        size_t want = static_cast<size_t>(std::min(remaining, src.remaining));
        FillOutcome fill = co_await fillPipe(*src.socket, pipe, want);
        Error readErr = direct->endDirectRead(fill.got, fill.error);
        if (x->aborted) co_return x->aborted;
        if (x->stopRequested) co_return Error::canceled();
        if (fill.unsupported) {
          direct = nullptr;
          continue;
        }
        if (readErr) {
          Error e = readErr.is(Error::Kind::kEof)
                        ? Error("request body shorter than its Content-Length of " +
                                std::to_string(req->contentLength))
                        : Error::wrap("read request body", readErr);
          x->abort(e, false);
          co_return e;
        }
        uint64_t written = 0;
        auto wec = co_await drainPipe(pipe, fill.got, x->conn->socket, &written);
        remaining -= static_cast<int64_t>(fill.got);
        if (x->aborted) co_return x->aborted;
        if (wec) co_return systemError("write request", wec);
        continue;
      }
    }
    size_t want = chunked ? kBodyBufferSize
                          : static_cast<size_t>(std::min<int64_t>(remaining, kBodyBufferSize));
    if (x->stopRequested) co_return Error::canceled();
    IoResult r = co_await req->body->read(std::span<char>(buf.get(), want));
    if (x->aborted) co_return x->aborted;
    if (x->stopRequested) co_return Error::canceled();
    if (r.err) {
      if (chunked && r.err.is(Error::Kind::kEof)) break;
      Error e = r.err.is(Error::Kind::kEof)
                    ? Error("request body shorter than its Content-Length of " +
                            std::to_string(req->contentLength))
                    : Error::wrap("read request body", r.err);
      x->abort(e, false);
      co_return e;
    }
    if (chunked) {
      char sizeLine[24];
      int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", r.n);
      if (x->stopRequested) co_return Error::canceled();
      std::array<asio::const_buffer, 3> parts{asio::buffer(sizeLine, static_cast<size_t>(len)),
                                              asio::buffer(buf.get(), r.n),
                                              asio::buffer("\r\n", 2)};
      auto [ec, n] = co_await asio::async_write(x->conn->socket, parts, as_tuple(use_awaitable));
      if (x->aborted) co_return x->aborted;
      if (ec) co_return systemError("write request", ec);
    } else {
      Error e = co_await x->writeAll(std::span<const char>(buf.get(), r.n));
      if (e) co_return e;
      remaining -= static_cast<int64_t>(r.n);
    }
  }
  if (chunked) {
    std::string last = "0\r\n";
    if (trailer) last += serializeTrailer(*trailer);
    last += "\r\n";
    co_return co_await x->writeAll(last);
  }
  co_return Error{};
}

awaitable<void> writeRequest(std::shared_ptr<Exchange> x, Request* req, std::string head,
                             const Header* trailer, std::chrono::milliseconds continueTimeout) {
  // A stop request must come back as an error value from the operation it hit.
  co_await asio::this_coro::throw_if_cancelled(false);
  WriterEndOnExit guard(x.get());
  Error err = co_await x->writeAll(head);
  if (!err && x->expect == Exchange::Continue::kWaiting && !x->stopRequested) {
    co_await x->continueEvent.waitFor(continueTimeout);
    if (x->expect == Exchange::Continue::kWaiting) x->expect = Exchange::Continue::kSend;
  }
  if (!err && x->aborted) err = x->aborted;
  if (!err && x->expect == Exchange::Continue::kWithhold) {
    x->bodyWithheld = true;
  } else if (!err) {
    err = co_await copyRequestBody(x, req, trailer);
  }
  x->writerError = err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Response bodies

class UpstreamBody final : public BodyReader, public CachedAllocation<UpstreamBody> {
 public:
  UpstreamBody(std::shared_ptr<Exchange> x, BodyFraming framing, Header* trailerOut)
      : x_(std::move(x)),
        framing_(std::move(framing)),
        remaining_(framing_.length),
        trailerOut_(trailerOut) {
    if (framing_.kind == BodyKind::kNone) done_ = true;
  }

  bool atEnd() const { return done_; }

  UpstreamResponse::SocketBody socketBody() {
    if (framing_.kind != BodyKind::kLength || done_ || err_ || !x_->conn->pending().empty() ||
        x_->aborted) {
      return {};
    }
    return {&x_->conn->socket, remaining_};
  }

  UpstreamResponse::Buffered takeBuffered(size_t max) {
    if (framing_.kind != BodyKind::kLength || done_ || err_ || x_->aborted) return {};
    std::string_view pending = x_->conn->pending();
    size_t n = static_cast<size_t>(std::min<int64_t>(remaining_, std::min(pending.size(), max)));
    if (n == 0) return {};
    // The bytes stay where they are: consuming only moves the buffer's marks, and nothing
    // is read into it before the caller's next call.
    x_->conn->consume(n);
    remaining_ -= static_cast<int64_t>(n);
    if (remaining_ == 0) done_ = true;
    return {pending.substr(0, n), done_};
  }

  Error socketBodyTaken(uint64_t n, boost::system::error_code ec) {
    remaining_ -= static_cast<int64_t>(n);
    if (remaining_ == 0) done_ = true;
    if (!ec) return {};
    if (x_->aborted) return fail(x_->aborted).err;
    if (ec == asio::error::eof) return fail(Error("unexpected EOF")).err;
    return fail(Error::wrap("read response body", Error::fromErrno(ec.value()))).err;
  }

  awaitable<IoResult> read(std::span<char> buf) override {
    if (err_) co_return IoResult{0, err_};
    if (done_) co_return IoResult{0, Error::eof()};
    if (buf.empty()) co_return IoResult{};
    switch (framing_.kind) {
      case BodyKind::kLength: {
        size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, buf.size()));
        // Bytes that came in with the head (a short body, all of it) are taken here,
        // without the frame of another coroutine.
        if (std::string_view pending = x_->conn->pending(); !pending.empty()) {
          size_t n = std::min(pending.size(), want);
          std::memcpy(buf.data(), pending.data(), n);
          x_->conn->consume(n);
          remaining_ -= static_cast<int64_t>(n);
          if (remaining_ == 0) done_ = true;
          co_return IoResult{n, {}};
        }
        IoResult r = co_await readSome(buf.first(want));
        if (r.err) co_return fail(r.err.is(Error::Kind::kEof) ? Error("unexpected EOF") : r.err);
        remaining_ -= static_cast<int64_t>(r.n);
        if (remaining_ == 0) done_ = true;
        co_return r;
      }
      case BodyKind::kUntilClose: {
        IoResult r = co_await readSome(buf);
        if (r.err) {
          if (r.err.is(Error::Kind::kEof)) {
            done_ = true;
            co_return IoResult{0, Error::eof()};
          }
          co_return fail(r.err);
        }
        co_return r;
      }
      case BodyKind::kChunked: {
        // Decoded here rather than in a coroutine of its own: an event stream comes through
        // this loop once for every event. The data of every chunk already at hand goes out
        // in one piece: a body of tiny chunks would otherwise cost the caller a write (and a
        // flush) per chunk. Nothing is waited for once some data is in hand, so a lone event
        // still goes out at once.
        UpstreamConn& c = *x_->conn;
        size_t got = 0;
        size_t scanned = 0;  // input gone through, kept within a few times the buffer
        while (true) {
          if (c.pending().empty() && got > 0 && scanned >= kGatherFactor * buf.size()) {
            co_return IoResult{got, {}};
          }
          if (c.pending().empty()) {
            std::span<char> room = c.buf.prepare(kReadChunk);
            // readSomeNow's steps, in this frame.
            boost::system::error_code ec;
            size_t n = 0;
            if (!recvNow(c.socket, room, c.drained, ec, n)) {
              if (got > 0) {
                // Found empty: the next read looks through the reactor alone.
                c.drained = true;
                co_return IoResult{got, {}};
              }
              std::tie(ec, n) = co_await readWaiting(c.socket, room);
              c.drained = !ec && n < room.size();
            }
            c.buf.commit(n);
            if (ec || x_->aborted) {
              // The data already decoded is delivered; the failure waits for the next read.
              IoResult failed =
                  fail(ec == asio::error::eof
                           ? Error("unexpected EOF")
                           : Error::wrap("read response body", Error::fromErrno(ec.value())));
              if (got > 0) co_return IoResult{got, {}};
              co_return failed;
            }
          }
          auto step = decoder_.decode(c.pending(), buf.size() - got);
          if (!step) {
            IoResult failed = fail(step.error());
            if (got > 0) co_return IoResult{got, {}};
            co_return failed;
          }
          size_t n = step->data.size();
          if (n > 0) std::memcpy(buf.data() + got, step->data.data(), n);
          got += n;
          scanned += step->consumed;
          c.consume(step->consumed);
          if (decoder_.done()) {
            done_ = true;
            mergeTrailer();
          }
          if (done_) co_return got > 0 ? IoResult{got, {}} : IoResult{0, Error::eof()};
          if (got == buf.size()) co_return IoResult{got, {}};
        }
      }
      case BodyKind::kNone:
        break;
    }
    co_return IoResult{0, Error::eof()};
  }

 private:
  IoResult fail(Error e) {
    err_ = x_->aborted ? x_->aborted : std::move(e);
    return IoResult{0, err_};
  }

  // Buffered bytes first, then the socket straight into the caller's buffer.
  awaitable<IoResult> readSome(std::span<char> buf) {
    UpstreamConn& c = *x_->conn;
    std::string_view pending = c.pending();
    if (!pending.empty()) {
      size_t n = std::min(pending.size(), buf.size());
      std::memcpy(buf.data(), pending.data(), n);
      c.consume(n);
      co_return IoResult{n, {}};
    }
    auto [ec, n] = co_await readSomeNow(c.socket, buf, c.drained);
    if (x_->aborted) co_return IoResult{0, x_->aborted};
    if (ec == asio::error::eof) co_return IoResult{0, Error::eof()};
    if (ec) co_return IoResult{0, Error::wrap("read response body", Error::fromErrno(ec.value()))};
    co_return IoResult{n, {}};
  }

  void mergeTrailer() {
    if (!trailerOut_) return;
    // Received values replace the announced (empty) ones; one walk over both sets. The
    // decoder's set is read no more: its fields move over.
    Header& received = decoder_.trailer();
    std::erase_if(received.fields(),
                  [](const Header::Field& f) { return fieldFlags(f.name) & kNotATrailer; });
    trailerOut_->merge(std::move(received), true);
  }

  std::shared_ptr<Exchange> x_;
  BodyFraming framing_;
  int64_t remaining_;
  Header* trailerOut_;
  ChunkedDecoder decoder_;
  bool done_ = false;
  Error err_;
};

// ---------------------------------------------------------------------------------------------
// Responses

void* UpstreamResponse::operator new(size_t size) {
  return CachedAllocation<UpstreamResponse>::operator new(size);
}

void UpstreamResponse::operator delete(void* p, size_t size) {
  CachedAllocation<UpstreamResponse>::operator delete(p, size);
}

UpstreamResponse::UpstreamResponse(std::shared_ptr<Exchange> x, std::shared_ptr<Pool> pool)
    : x_(std::move(x)), pool_(std::move(pool)) {}

UpstreamResponse::~UpstreamResponse() {
  if (closed_) return;
  // Not closed by the owner: nothing is reused, and the writer is only told to stop.
  x_->unwatch();
  closeQuietly(x_->conn->socket);
  x_->requestWriterStop();
}

UpstreamResponse::SocketBody UpstreamResponse::socketBody() {
  if (gzip_) return {};
  return raw_->socketBody();
}

UpstreamResponse::Buffered UpstreamResponse::takeBuffered(size_t max) {
  if (gzip_) return {};
  return raw_->takeBuffered(max);
}

Error UpstreamResponse::socketBodyTaken(uint64_t n, boost::system::error_code ec) {
  return raw_->socketBodyTaken(n, ec);
}

BodyReader& UpstreamResponse::body() {
  if (gzip_) return *gzip_;
  return *raw_;
}

awaitable<void> UpstreamResponse::close(bool allowReuse) {
  if (closed_) co_return;
  closed_ = true;
  x_->unwatch();
  bool reusable = allowReuse && raw_->atEnd() && !closeAfter_ && !x_->aborted &&
                  x_->conn->pending().empty() && head.status != 101;
  if (x_->writerRunning) {
    // The response is complete but the request is not: the connection is out of step.
    reusable = false;
    co_await x_->stopWriter(true);
  }
  finishClose(reusable);
}

bool UpstreamResponse::closeNow(bool allowReuse) {
  if (closed_) return true;
  if (x_->writerRunning) return false;
  closed_ = true;
  x_->unwatch();
  finishClose(allowReuse && raw_->atEnd() && !closeAfter_ && !x_->aborted &&
              x_->conn->pending().empty() && head.status != 101);
  return true;
}

void UpstreamResponse::finishClose(bool reusable) {
  if (x_->writerError || x_->bodyWithheld) reusable = false;
  if (reusable) {
    // The exchange keeps its connection object with a closed socket, so late readers find
    // one.
    pool_->put(*x_->conn);
  } else {
    closeQuietly(x_->conn->socket);
  }
}

awaitable<Result<UpgradedConn>> UpstreamResponse::takeConnection() {
  if (closed_) co_return Error("connection already released");
  closed_ = true;
  x_->unwatch();
  co_await x_->stopWriter(false);
  if (x_->aborted) co_return x_->aborted;
  UpgradedConn up;
  up.buffered = std::string(x_->conn->pending());
  x_->conn->consume(up.buffered.size());
  up.socket = std::make_unique<tcp::socket>(std::move(x_->conn->socket));
  co_return up;
}

// ---------------------------------------------------------------------------------------------
// The transport

Transport::Transport(TransportConfig cfg)
    : cfg_(std::move(cfg)),
      pool_(std::make_shared<Pool>(cfg_.maxIdlePerTarget, cfg_.maxIdle, cfg_.idleTimeout)) {}

Transport::~Transport() {
  pool_->closeAll(true);
}

void Transport::closeIdleConnections() {
  pool_->closeAll(false);
}

size_t Transport::idleConnections() const {
  return pool_->count(nullptr);
}

size_t Transport::idleConnections(std::string_view authority) const {
  std::string key(authority);
  return pool_->count(&key);
}

namespace {

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// The server closed a kept-alive connection under us.
bool lostConnection(const Error& e) {
  int n = e.sysErrno();
  return (e.is(Error::Kind::kEof) && n == 0) || n == ECONNRESET || n == EPIPE;
}

}  // namespace

namespace {

// What roundTrip settles before its first wait. Worked out in a plain function so that its
// temporaries take no room in the coroutine's frame: a frame above about 1 KiB misses Asio's
// per-thread frame cache and costs an aligned allocation on every request.
// The room of the last request head on this thread that ended, for the next one to be written
// into; heads above this size are not kept.
constexpr size_t kSpareHeadBytes = 16384;
std::string& spareHead() {
  thread_local std::string spare;
  return spare;
}

struct RoundTripPlan {
  // The head is written into the room a previous exchange on this thread left, and leaves its
  // own room behind, rather than allocating a string per exchange.
  RoundTripPlan() { head.swap(spareHead()); }
  ~RoundTripPlan() {
    std::string& spare = spareHead();
    if (head.capacity() <= kSpareHeadBytes && spare.capacity() < head.capacity()) {
      head.clear();
      head.swap(spare);
    }
  }
  RoundTripPlan(const RoundTripPlan&) = delete;
  RoundTripPlan& operator=(const RoundTripPlan&) = delete;

  std::string head;      // the serialised request head
  std::string proxyKey;  // the pool's key through a proxy; else the request's authority is
  // Where a new connection goes: the proxy's authority, or (when empty) the request's. Split
  // into host and port only when a connection is dialled: most requests take a pooled one.
  std::string proxyAuthority;
  bool viaProxy = false;
  bool addGzip = false;
  bool withBody = false;
  bool expectContinue = false;
};

// Fills `plan` in place: returning it would move each of its strings once more.
Error planRoundTrip(const Request& req, const TransportConfig& cfg, RoundTripPlan& plan) {
  if (req.url.scheme != "http") {
    return Error("scheme " + quote(req.url.scheme) + " is not supported");
  }
  if (req.url.host.empty()) return Error("request has no target authority");
  if (req.cancel && req.cancel->fired()) return Error::canceled();

  auto proxy = cfg.proxy.proxyFor(req.url.host);
  if (!proxy) return proxy.error();

  RequestHeadOptions headOpts;
  headOpts.addGzip =
      !req.header.hasRaw("Accept-Encoding") && !req.header.hasRaw("Range") && req.method != "HEAD";
  if (*proxy) {
    headOpts.viaProxy = true;
    headOpts.proxyAuth = (*proxy)->userinfo;
    plan.viaProxy = true;
    plan.proxyAuthority = (*proxy)->authority;
    plan.proxyKey = "proxy " + plan.proxyAuthority;
  }
  if (Error e = serializeRequestHeadInto(plan.head, req, headOpts)) return e;
  plan.addGzip = headOpts.addGzip;

  plan.withBody = requestHasBody(req);
  plan.expectContinue = plan.withBody && req.header.hasRaw("Expect") &&
                        valuesHaveToken(*req.header.valuesRaw("Expect"), "100-continue");
  return Error();
}

// The pool's key for the plan; `target` is the request's authority, which outlives the plan's
// use (no copy of it is made per request).
const std::string& poolKey(const RoundTripPlan& plan, const std::string& target) {
  return plan.viaProxy ? plan.proxyKey : target;
}

// The host and port a new connection for the plan goes to; `target` is the request's
// authority.
std::pair<std::string, std::string> dialAddress(const RoundTripPlan& plan,
                                                std::string_view target) {
  auto [host, port] =
      splitAuthority(plan.viaProxy ? std::string_view(plan.proxyAuthority) : target);
  return {std::string(host), port.empty() ? std::string("80") : std::string(port)};
}

// A fresh connection for the plan's target. A coroutine of its own so that the dial's
// temporaries stay out of roundTrip's frame: most requests take a pooled connection.
// Null on failure, with the reason in *failed.
awaitable<std::unique_ptr<UpstreamConn>> dialFor(const asio::any_io_executor& ex,
                                                 const RoundTripPlan& plan, std::string_view target,
                                                 const TransportConfig& cfg, Cancellation* cancel,
                                                 size_t* sentAtDial, Error* failed) {
  bool waited = false;
  // A request without a body goes out with the dial.
  std::span<const char> first;
  if (!plan.withBody) first = plan.head;
  auto address = dialAddress(plan, target);
  auto s = co_await dialTcp(ex, std::move(address.first), std::move(address.second), cfg, cancel,
                            &waited, first, sentAtDial);
  if (!s) {
    *failed = s.error();
    co_return nullptr;
  }
  std::string key(plan.viaProxy ? std::string_view(plan.proxyKey) : target);
  auto conn = std::make_unique<UpstreamConn>(std::move(*s), std::move(key), false);
  conn->quiet = !waited;
  co_return conn;
}

}  // namespace

Result<std::unique_ptr<UpstreamResponse>> Transport::makeResponse(
    const std::shared_ptr<Exchange>& x, const std::shared_ptr<Pool>& pool, ResponseHead&& head,
    std::string_view method, bool addGzip) {
  Result<BodyFraming> framing = BodyFraming{};
  if (opensTunnel(method, head.status)) {
    // The bytes after the head are the tunnel's, whatever the head says of a body; the
    // connection is no longer HTTP, so it never goes back to the pool.
    framing->declared = 0;
    framing->closeAfter = true;
  } else {
    framing = responseFraming(head, method == "HEAD");
    if (!framing) return framing.error();
  }

  std::unique_ptr<UpstreamResponse> resp(new UpstreamResponse(x, pool));
  resp->head = std::move(head);
  resp->contentLength = framing->declared;
  resp->closeAfter_ = framing->closeAfter;
  // The body reader needs only the framing's kind and length.
  resp->trailer = std::move(framing->trailer);
  BodyKind kind = framing->kind;
  resp->raw_ = std::make_unique<UpstreamBody>(x, std::move(*framing), &resp->trailer);
  if (addGzip && kind != BodyKind::kNone &&
      equalsIgnoreCase(resp->head.header.getRaw("Content-Encoding"), "gzip")) {
    resp->head.header.delRaw("Content-Encoding");
    resp->head.header.delRaw("Content-Length");
    resp->contentLength = -1;
    resp->uncompressed = true;
    resp->gzip_ = std::make_unique<GzipReader>(*resp->raw_);
  }
  return resp;
}

namespace {

// The connection if the liveness peek finds it still open, else the first such one the pool
// has; null when there is none.
std::unique_ptr<UpstreamConn> usableOrNull(std::unique_ptr<UpstreamConn> conn, Pool& pool,
                                           const std::string& key,
                                           const asio::any_io_executor& ex) {
  while (conn) {
    if (stillUsable(conn->socket)) {
      conn->quiet = true;
      return conn;
    }
    closeQuietly(conn->socket);
    conn = pool.take(key, ex);
  }
  return nullptr;
}

}  // namespace

// GCC 12 reports a false -Wmismatched-new-delete at the end of this coroutine, depending on
// what it inlines (the frame's own operator delete against an inlined operator new).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Result<std::unique_ptr<UpstreamResponse>>> Transport::roundTrip(Request& req,
                                                                          RoundTripOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  RoundTripPlan plan;
  if (Error e = planRoundTrip(req, cfg_, plan)) co_return e;
  const std::string& key = poolKey(plan, req.url.host);
  bool withBody = plan.withBody;

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<UpstreamConn> conn;
    if (attempt == 0) {
      conn = usableOrNull(pool_->take(key, ex), *pool_, key, ex);
      if (!conn) {
        // Before dialling, the rest of this worker's batch of events runs (the handlers its
        // last poll queued): an answer in it may free a connection, which would otherwise be
        // closed for the idle cap while this dials.
        co_await asio::post(ex, use_awaitable);
        conn = usableOrNull(pool_->take(key, ex), *pool_, key, ex);
      }
    }
    // What ended the exchange early. The one Error serves every step, and the one way out
    // below every failure: each local and each co_await takes room in the frame.
    Error failed;
    size_t sentAtDial = 0;
    if (!conn) {
      conn = co_await dialFor(ex, plan, req.url.host, cfg_, req.cancel, &sentAtDial, &failed);
      if (!conn) co_return failed;
    }
    bool reused = conn->reused;
    auto x = std::allocate_shared<Exchange>(CachedAllocator<Exchange>(), std::move(conn), ex);
    x->watch(req.cancel);

    bool retry = false;
    std::exception_ptr thrown;
    if (withBody) {
      x->expect = plan.expectContinue ? Exchange::Continue::kWaiting : Exchange::Continue::kNone;
      x->writerRunning = true;
      asio::co_spawn(
          ex, writeRequest(x, &req, plan.head, opts.requestTrailer, cfg_.expectContinueTimeout),
          asio::bind_cancellation_slot(x->writerStop.slot(),
                                       ReportException{"upstream request writer"}));
    } else {
      // No writer task runs beside this one: nothing can have asked it to stop.
      std::span<const char> rest = std::span<const char>(plan.head).subspan(sentAtDial);
      failed = x->sendNow(rest);
      bool atOnce = rest.empty();
      if (!failed && !atOnce) failed = co_await x->writeRest(rest);
      if (!failed && atOnce && x->conn->quiet) skipSpeculativeRead(x->conn->socket);
      if (failed) {
        retry = attempt == 0 && reused && !x->aborted && idempotent(req.method) &&
                lostConnection(failed);
      }
    }
    if (!failed) {
      // Filled by the read unless it throws.
      std::optional<Result<ResponseHead>> got;
      try {
        got.emplace(co_await readResponseHead(x.get(), opts.onInterim, cfg_.maxResponseHeadBytes));
      } catch (...) {
        thrown = std::current_exception();
      }
      if (thrown) {
        // Rethrown below, once the exchange is discarded.
      } else if (!*got) {
        retry = attempt == 0 && reused && !x->gotBytes && !x->aborted && !withBody &&
                idempotent(req.method) && lostConnection(got->error());
        failed = got->error();
      } else {
        auto resp = makeResponse(x, pool_, std::move(**got), req.method, plan.addGzip);
        if (resp) co_return std::move(*resp);
        failed = resp.error();
      }
    }
    // The writer may still hold the request: it lets go before this leaves.
    co_await x->discard();
    if (thrown) std::rethrow_exception(thrown);
    if (retry) continue;
    co_return failed;
  }
}
#pragma GCC diagnostic pop

Transport& defaultTransport() {
  // Never destroyed: workers may still hold pooled connections while the process exits.
  static Transport* t = [] {
    TransportConfig cfg;
    cfg.proxy = ProxyConfig(ProxySettings::fromEnvironment());
    return new Transport(std::move(cfg));
  }();
  return *t;
}

}  // namespace kodaru::http
