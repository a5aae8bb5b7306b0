// Listening, the accept loop with its back-off, and the worker threads.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/format.hpp"
#include "base/log.hpp"
#include "http/connection.hpp"

namespace kodaru::http {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Accepted connections: first keep-alive probe after 15 s of silence, then every 15 s, and
// the connection fails after 9 unanswered probes. No other time limit exists.
constexpr int kKeepAliveIdle = 15;
constexpr int kKeepAliveInterval = 15;
// With these values a silent peer is probed at 15 s, 30 s and so on up to 135 s, and the
// connection fails about 150 s after its last sign of life (15 + 9 * 15).
constexpr int kKeepAliveCount = 9;

// acceptLoop doubles the wait from here on each failure in a row: 5, 10, 20 ms and so on to 640,
// then 1000 ms, where it stays.
constexpr std::chrono::milliseconds kFirstAcceptRetry(5);
constexpr std::chrono::milliseconds kMaxAcceptRetry(1000);

// Results are not checked: an option the kernel refuses leaves its default in force and the
// connection is still served.
void configureAccepted(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveCount, sizeof kKeepAliveCount);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Reads then say whether anything is left to read (the connection's readiness wait relies
  // on it to skip a read that would find nothing).
  ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

std::string formatAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    // The brackets keep the port's colon apart from those of the address, as in "[::1]:8080".
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The kernel caps a listen backlog at net.core.somaxconn: asking for the most gets exactly that
// limit, without reading the setting from /proc on the way to serving.
constexpr int kListenBacklog = std::numeric_limits<int>::max();

// CPUs allowed by a cgroup v2 cpu.max file ("max 100000" or "<quota> <period>"), or 0.
unsigned quotaCpus(const std::string& path) {
  std::ifstream f(path);
  std::string quota;
  long long period = 0;
  // To the caller 0 means "no cap here"; a missing file, as at the cgroup root, ends up here too.
  if (!(f >> quota >> period) || quota == "max" || period <= 0) return 0;
  long long q = std::atoll(quota.c_str());
  if (q <= 0) return 0;
  // Rounds up, so a part of a CPU counts as a whole one: "150000 100000" gives 249999 / 100000 =
  // 2, and "50000 100000" gives 1 rather than 0.
  return static_cast<unsigned>((q + period - 1) / period);
}

// A null pointer means the task ended normally. Otherwise rethrowing is the way to get at the
// exception's text.
void reportTaskFailure(const std::string& what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logDiagnostic("http: " + what + ": " + x.what());
  } catch (...) {
    logDiagnostic("http: " + what + ": unknown exception");
  }
}

}  // namespace

unsigned usableCpuCount() {
  unsigned n = 0;
  cpu_set_t set;
  // The call fails when the kernel's mask does not fit in cpu_set_t, and n stays 0 for the
  // fallback below.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  // Every cgroup from ours up to the root may cap the quota.
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    // The cgroup v2 entry reads "0::/path"; lines of v1 hierarchies have other prefixes.
    if (!line.starts_with("0::")) continue;
    std::string dir = line.substr(3);
    // Walks upwards and keeps the smallest cap: for "/a/b" it reads cpu.max in /a/b, then /a, then
    // the root, where the loop ends.
    while (true) {
      unsigned q = quotaCpus("/sys/fs/cgroup" + (dir == "/" ? std::string() : dir) + "/cpu.max");
      if (q > 0 && q < n) n = q;
      if (dir.empty() || dir == "/") break;
      size_t slash = dir.rfind('/');
      dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
  }
  return n == 0 ? 1 : n;
}

// Decides what acceptLoop does with a failed accept4: true means wait and try again, false ends
// serve() with that error.
bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    // accept(2): errors of the pending connection that Linux passes on; the listener is fine.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The work guard keeps run() from returning while the worker has no connection. It is made from
// the context's executor, so it must stay declared after the context.
struct Server::Worker {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

Server::Server(std::string address, Handler& handler)
    : address_(std::move(address)), handler_(handler) {}

// After a serve() that ran to its end the list is already empty. A worker still running must be
// joined here, as destroying a joinable std::thread ends the program.
Server::~Server() {
  stopWorkers();
}

// Calling it again once the socket is open does nothing, so serve() can call it whether or not the
// caller did. The address is checked in full before a socket is made.
Error Server::listen() {
  if (acceptor_.is_open()) return {};
  const std::string op = "listen tcp " + address_;
  // The last colon separates the port, so "[::1]:3000" splits into "[::1]" and "3000"; the
  // brackets come off below.
  size_t colon = address_.rfind(':');
  if (colon == std::string::npos) {
    return Error(op + ": address " + address_ + ": missing port in address");
  }
  std::string host = address_.substr(0, colon);
  std::string portText = address_.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long portValue = 0;
  // The order matters: stoul sees only one to five digits and so cannot throw. "65536" passes the
  // first checks and fails the range.
  bool portOk = !portText.empty() && portText.size() <= 5 &&
                portText.find_first_not_of("0123456789") == std::string::npos &&
                (portValue = std::stoul(portText)) <= 65535;
  if (!portOk) return Error(op + ": address " + portText + ": invalid port");
  // No host means every IPv4 interface. Names are not resolved: apart from "localhost", only
  // numeric addresses get past the two inet_pton calls.
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";

  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(portValue));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(portValue));
    len = sizeof *v6;
    ipv6_ = true;
  } else {
    return Error(op + ": lookup " + host + ": no such host");
  }

  // Non-blocking, so that accept4 in acceptLoop reports EAGAIN instead of holding up the thread
  // that also has to run shutdown's task.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::wrap(op, Error::system("socket", errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error::wrap(op, Error::system("bind", err));
  }
  if (::listen(fd, kListenBacklog) != 0) {
    int err = errno;
    ::close(fd);
    return Error::wrap(op, Error::system("listen", err));
  }
  // Asks the kernel for the address actually bound: with port 0 it has picked the port itself.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  localAddress_ = formatAddress(bound);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  boost::system::error_code ec;
  // From here the acceptor owns the descriptor; only when assign fails is it still ours to close.
  acceptor_.assign(ipv6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::wrap(op, Error::fromErrno(ec.value()));
  }
  return {};
}

// One slot for the whole process. While `made` is true, the workers and the error wait for the
// next startWorkers to take them.
struct Server::Prestarted {
  std::mutex mutex;
  bool made = false;
  std::vector<std::unique_ptr<Worker>> workers;
  Error error;
};

Server::Prestarted& Server::prestarted() {
  static Prestarted p;
  return p;
}

void Server::prestartWorkers() {
  Prestarted& p = prestarted();
  // Held while the workers are made, so a serve() starting meanwhile on another thread waits for
  // them instead of making a second set.
  std::lock_guard lk(p.mutex);
  if (p.made) return;
  p.error = makeWorkers(p.workers);
  p.made = true;
}

Error Server::startWorkers() {
  {
    Prestarted& p = prestarted();
    std::lock_guard lk(p.mutex);
    if (p.made) {
      // Empties the slot, so a later Server makes its own workers.
      p.made = false;
      workers_ = std::move(p.workers);
      p.workers.clear();
      // On an error the workers made before it are in workers_ already, and serve() stops them.
      return std::exchange(p.error, Error());
    }
  }
  return makeWorkers(workers_);
}

// On failure `out` keeps the workers already running, and the caller has to stop them. The one
// that failed has no thread yet and is simply destroyed.
Error Server::makeWorkers(std::vector<std::unique_ptr<Worker>>& out) {
  unsigned n = usableCpuCount();
  for (unsigned i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    // The event loop's own descriptors (epoll, eventfd, timerfd) are made now, where a failure
    // can still be reported, not lazily inside a worker at the first connection.
    try {
      asio::ip::tcp::socket warm(w->context);
      asio::steady_timer warmTimer(w->context);
    } catch (const boost::system::system_error& e) {
      return Error::wrap("http: starting workers", Error::fromErrno(e.code().value()));
    }
    // The Worker stays at this address when the unique_ptr moves into `out`, so the thread can
    // keep a plain pointer.
    Worker* raw = w.get();
    w->thread = std::thread([raw] {
      // The thread's malloc arena is made now, while the server starts, not inside the first
      // request this worker serves.
      void* volatile first = ::malloc(1);  // volatile: the compiler may not drop the pair
      ::free(first);
      // An exception from a handler leaves run(), which may be called again without a restart; the
      // worker's other connections go on. A normal return means that stopWorkers has stopped the
      // context.
      while (true) {
        try {
          raw->context.run();
          return;
        } catch (const std::exception& e) {
          logDiagnostic(std::string("http: worker: ") + e.what());
        }
      }
    });
    out.push_back(std::move(w));
  }
  return {};
}

void Server::stopWorkers() {
  // All contexts are told to stop before the first join, so the workers wind down side by side
  // rather than one after another.
  for (auto& w : workers_) {
    w->work.reset();
    w->context.stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Destroying the contexts destroys the connection tasks still pending, closing their sockets.
  workers_.clear();
}

asio::awaitable<Error> Server::acceptLoop() {
  // Also the result of an orderly shutdown: serve() then returns this error, not an empty one.
  const Error closed("http: Server closed");
  std::chrono::milliseconds delay(0);
  int lfd = acceptor_.native_handle();
  while (!stopping_) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    // Called directly rather than through the acceptor: the descriptor stays free of
    // acceptContext_ and can be handed to a worker's context. The wait for readiness comes only
    // once nothing is pending.
    int fd =
        ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [ec] = co_await acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read,
                                                  as_tuple(use_awaitable));
        // Must come before the check of ec: shutdown cancels the wait, and that would otherwise be
        // reported as an accept failure.
        if (stopping_) break;
        if (ec) co_return Error::wrap("accept tcp " + localAddress_, Error::fromErrno(ec.value()));
        continue;
      }
      Error failure = Error::wrap("accept tcp " + localAddress_, Error::system("accept4", err));
      if (!isTemporaryAcceptError(err)) co_return failure;
      // When descriptors run out the connection stays pending, so retrying at once would spin.
      delay = delay.count() == 0 ? kFirstAcceptRetry : std::min(delay * 2, kMaxAcceptRetry);
      logDiagnostic("http: Accept error: " + failure.text() + "; retrying in " +
                    formatDuration(delay));
      retryTimer_.expires_after(delay);
      // The outcome does not matter: if shutdown cancelled the timer, the loop condition sees
      // stopping_.
      co_await retryTimer_.async_wait(as_tuple(use_awaitable));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    configureAccepted(fd);
    std::string remote = formatAddress(peer);
    // Never divides by zero, as usableCpuCount() is at least 1. With three workers the turns go 0,
    // 1, 2, 0.
    Worker& w = *workers_[nextWorker_++ % workers_.size()];
    // Posted so that the connection starts on its worker's own thread. The lambda is mutable
    // because it moves the descriptor and the address out of itself.
    asio::post(w.context, [executor = w.context.get_executor(), fd = OwnedFd(fd), ipv6 = ipv6_,
                           &handler = handler_, remote]() mutable {
      Connection::start(executor, std::move(fd), ipv6, handler, std::move(remote));
    });
  }
  co_return closed;
}

Error Server::serve() {
  if (Error e = listen()) return e;
  if (Error e = startWorkers()) {
    stopWorkers();
    return e;
  }
  Error result;
  // Writing to the local `result` by reference works because run() below returns only after the
  // loop has ended and this handler has run.
  asio::co_spawn(acceptContext_, acceptLoop(), [&result](std::exception_ptr e, Error err) {
    if (e) {
      reportTaskFailure("accept loop", e);
      result = Error("http: accept loop failed");
    } else {
      result = std::move(err);
    }
  });
  acceptContext_.run();
  // No accept can post to a worker any more, so the contexts can be destroyed.
  stopWorkers();
  return result;
}

// Posted, so stopping_, the acceptor and the timer are touched on the accept thread alone. A call
// made before serve() waits in the queue and ends the loop as soon as it runs.
void Server::shutdown() {
  asio::post(acceptContext_, [this] {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.cancel(ignored);
    retryTimer_.cancel();
  });
}

}  // namespace kodaru::http
