// The host channel: JSON frames, the shared lock and the writes to the host socket.
#include "host_channel.hpp"

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.hpp"

namespace kodaru {

namespace asio = boost::asio;

IPCConnection ipcConn;
IPCMutex ipcMutex;

// ---- Encoding ----

namespace {

void appendHead(std::string& out, std::string_view type) {
  out += R"({"type":)";
  appendJsonString(out, type);
  out += R"(,"payload":{)";
}

void encode(std::string& out, const StartMessage& m) {
  appendHead(out, m.Type);
  out += R"("initDuration":)";
  appendJsonInt(out, m.Payload.InitDuration);
  out += R"(,"httpPort":)";
  appendJsonInt(out, m.Payload.HTTPPort);
  out += "}}";
}

void encode(std::string& out, const EndMessage& m) {
  appendHead(out, m.Type);
  out += R"("context":{"invocationId":)";
  appendJsonString(out, m.Payload.Context.InvocationID);
  out += R"(,"requestId":)";
  appendJsonUint(out, m.Payload.Context.RequestID);
  out += '}';
  if (m.Payload.Error) {
    out += R"(,"error":)";
    appendJsonString(out, *m.Payload.Error);
  }
  out += "}}";
}

void encode(std::string& out, const UnrecoverableErrorMessage& m) {
  appendHead(out, m.Type);
  out += R"("exitCode":)";
  appendJsonInt(out, m.Payload.ExitCode);
  out += R"(,"message":)";
  appendJsonString(out, m.Payload.Message);
  out += "}}";
}

}  // namespace

std::string encodeIPCMessage(const IPCMessage& message) {
  std::string out;
  out.reserve(128);
  std::visit([&out](const auto& m) { encode(out, m); }, message);
  return out;
}

std::string encodeIPCFrame(const IPCMessage& message) {
  std::string frame = encodeIPCMessage(message);
  frame.push_back('\0');
  return frame;
}

// ---- The lock ----

namespace {

class BlockingWaiter final : public IPCMutex::Waiter {
 public:
  void wake() override {
    std::lock_guard lk(m_);
    woken_ = true;
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return woken_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Resumes a waiting coroutine on its own executor; keeps that executor's io_context from
// running out of work while the coroutine waits.
template <class Handler>
class AsyncWaiter final : public IPCMutex::Waiter {
 public:
  explicit AsyncWaiter(Handler handler)
      : work_(asio::make_work_guard(handler)), handler_(std::move(handler)) {}
  void wake() override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, std::move(handler_));
    delete this;
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace

bool IPCMutex::lockOrEnqueue(Waiter* w) {
  std::lock_guard lk(m_);
  if (!locked_) {
    locked_ = true;
    return true;
  }
  waiters_.push_back(w);
  return false;
}

void IPCMutex::lock() {
  BlockingWaiter w;
  if (!lockOrEnqueue(&w)) w.wait();
}

void IPCMutex::unlock() {
  Waiter* next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
  }
  next->wake();  // the lock stays taken: it now belongs to next
}

asio::awaitable<void> IPCMutex::asyncLock() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto* w = new AsyncWaiter<decltype(handler)>(std::move(handler));
        if (lockOrEnqueue(w)) w->wake();
      },
      asio::use_awaitable);
}

// ---- The socket ----

namespace {

// The address a Unix socket is bound to, as error texts show it: "@name" for an abstract
// name, "@" for an unnamed socket.
std::string unixAddressText(const sockaddr_un& sa, socklen_t len) {
  size_t pathLen =
      len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  if (pathLen == 0) return "@";
  if (sa.sun_path[0] == '\0') return "@" + std::string(sa.sun_path + 1, pathLen - 1);
  return std::string(sa.sun_path, strnlen(sa.sun_path, pathLen));
}

Error writeError(const IPCConnection& conn, int err) {
  return Error::wrap("write unix @->" + conn.peerAddress, Error::system("write", err));
}

// One non-blocking send; MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
ssize_t sendSome(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

Result<IPCConnection> dialUnix(std::string_view address) {
  auto fail = [&](std::string_view step, int err) -> Result<IPCConnection> {
    return Error::wrap("dial unix " + std::string(address), Error::system(step, err));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const size_t maxLen = sizeof sa.sun_path;
  bool abstract = !address.empty() && address[0] == '@';
  // A path needs room for its closing zero byte; an abstract name has none.
  if (address.size() > maxLen || (address.size() == maxLen && !abstract)) {
    return fail("connect", EINVAL);
  }
  std::memcpy(sa.sun_path, address.data(), address.size());
  socklen_t len;
  if (abstract) {
    sa.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  } else {
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    return fail("connect", err);
  }

  IPCConnection conn;
  conn.fd = fd;
  sockaddr_un peer{};
  socklen_t peerLen = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
    conn.peerAddress = unixAddressText(peer, peerLen);
  } else {
    conn.peerAddress = std::string(address);
  }
  return conn;
}

namespace {

// The blocking write of one frame; the caller holds the lock.
Error writeFrameLocked(const IPCConnection& conn, std::string_view frame) {
  while (!frame.empty()) {
    ssize_t n = sendSome(conn.fd, frame);
    if (n >= 0) {
      frame.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return writeError(conn, errno);
    pollfd p{conn.fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return writeError(conn, errno);
  }
  return {};
}

}  // namespace

Error writeIPCFrame(const IPCConnection& conn, IPCMutex& mutex, std::string_view frame) {
  std::lock_guard lk(mutex);
  return writeFrameLocked(conn, frame);
}

namespace {

// Lends the shared socket to a coroutine's own io_context for one frame: the descriptor is
// handed back, never closed, however the coroutine ends, so the next sender can borrow it on
// another io_context. Asio sends with MSG_NOSIGNAL, so a closed peer gives EPIPE.
class BorrowedSocket {
 public:
  explicit BorrowedSocket(const asio::any_io_executor& ex) : socket_(ex) {}
  ~BorrowedSocket() {
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.release(ignored);
  }
  asio::local::stream_protocol::socket& get() { return socket_; }

 private:
  asio::local::stream_protocol::socket socket_;
};

struct Unlocker {
  IPCMutex& mutex;
  ~Unlocker() { mutex.unlock(); }
};

}  // namespace

asio::awaitable<Error> asyncWriteIPCFrame(const IPCConnection& conn, IPCMutex& mutex,
                                          std::string frame) {
  co_await mutex.asyncLock();
  Unlocker unlocker{mutex};
  // Declared after the unlocker: the socket goes back before the lock passes on.
  BorrowedSocket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.get().assign(asio::local::stream_protocol(), conn.fd, ec);
  if (ec) co_return writeError(conn, ec.value());
  auto [wec, n] = co_await asio::async_write(socket.get(), asio::buffer(frame),
                                             asio::as_tuple(asio::use_awaitable));
  if (wec) co_return writeError(conn, wec.value());
  co_return Error{};
}

Error connectIPC() {
  const char* path = std::getenv("KODARU_IPC_PATH");
  if (!path || !*path) return {};
  Result<IPCConnection> conn = dialUnix(path);
  if (!conn) return Error::wrap("failed to connect to IPC socket", conn.error());
  ipcConn = std::move(conn).value();
  return {};
}

asio::awaitable<Error> sendIPCMessage(IPCMessage message) {
  if (!ipcConn) co_return Error{};
  co_return co_await asyncWriteIPCFrame(ipcConn, ipcMutex, encodeIPCFrame(message));
}

Error sendIPCMessageBlocking(const IPCMessage& message) {
  if (!ipcConn) return {};
  return writeIPCFrame(ipcConn, ipcMutex, encodeIPCFrame(message));
}

Error sendFinalIPCMessage(const IPCMessage& message) {
  if (!ipcConn) return {};
  ipcMutex.lock();  // never released: the process ends next
  return writeFrameLocked(ipcConn, encodeIPCFrame(message));
}

}  // namespace kodaru
