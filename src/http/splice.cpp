// Socket-to-socket transfers through a pipe.
#include "http/splice.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <ctime>

namespace kodaru::http {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Room for many segments per call: fewer calls and wake-ups per byte. Pages are taken only
// while bytes are in flight.
constexpr int kPipeSize = 1 << 20;

// Reads errno, so it must run before any other call that can overwrite it.
boost::system::error_code lastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace

SplicePipe::~SplicePipe() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

bool SplicePipe::open() {
  if (fds_[0] >= 0) return true;
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Both ends go back to -1, so the destructor closes nothing and a later open() tries again.
    fds_[0] = fds_[1] = -1;
    return false;
  }
  // A smaller pipe (the system's limit on pipe pages reached) only costs more calls.
  ::fcntl(fds_[1], F_SETPIPE_SZ, kPipeSize);
  int size = ::fcntl(fds_[1], F_GETPIPE_SZ);
  // The fallback keeps the capacity above zero: fillPipe caps its request by it, and a splice of
  // zero bytes returns 0, which would read as end of stream.
  capacity_ = size > 0 ? static_cast<size_t>(size) : 4096;
  return true;
}

void blockSigpipeOnThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void dropPendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{};
  // The zero time-out makes this a poll: it takes a pending SIGPIPE if there is one and fails at
  // once otherwise, which ends the loop.
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

awaitable<boost::system::error_code> drainPipe(SplicePipe& pipe, size_t n, tcp::socket& to,
                                               uint64_t* written) {
  blockSigpipeOnThisThread();
  while (n > 0) {
    // Checked on every round, since the socket can be closed while the coroutine is suspended in
    // the wait below.
    if (!to.is_open()) co_return asio::error::operation_aborted;
    ssize_t m = ::splice(pipe.readEnd(), nullptr, to.native_handle(), nullptr, n,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m > 0) {
      n -= static_cast<size_t>(m);
      *written += static_cast<uint64_t>(m);
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    if (m < 0 && errno == EAGAIN) {
      // The pipe still holds n bytes, so EAGAIN means the socket is full. With n = 100000 and
      // 60000 taken, the loop waits here and then splices the other 40000.
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable));
      if (ec) co_return ec;
      continue;
    }
    // Zero means the pipe ran empty before n bytes came out; waiting for the socket would not
    // bring more.
    if (m == 0) co_return asio::error::broken_pipe;
    // Saved before dropPendingSigpipe(), whose last sigtimedwait fails and overwrites errno.
    auto ec = lastError();
    if (errno == EPIPE) dropPendingSigpipe();
    co_return ec;
  }
  co_return boost::system::error_code{};
}

awaitable<FillOutcome> fillPipe(tcp::socket& from, SplicePipe& pipe, size_t n) {
  FillOutcome out;
  n = std::min(n, pipe.capacity());
  while (true) {
    if (!from.is_open()) {
      out.error = asio::error::operation_aborted;
      co_return out;
    }
    ssize_t got = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr, n,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got > 0) {
      out.got = static_cast<size_t>(got);
      co_return out;
    }
    if (got == 0) {
      out.error = asio::error::eof;
      co_return out;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The pipe is empty here, so EAGAIN means that the source has nothing.
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
      if (ec) {
        out.error = ec;
        co_return out;
      }
      continue;
    }
    if (errno == EINVAL) {
      // A flag rather than an error, so that a caller can fall back to copying, as nothing has
      // left the socket.
      out.unsupported = true;
    } else {
      out.error = lastError();
    }
    co_return out;
  }
}

awaitable<SpliceOutcome> spliceExactly(tcp::socket& from, tcp::socket& to, uint64_t n,
                                       SplicePipe& pipe) {
  SpliceOutcome out;
  if (!pipe.open()) {
    out.unsupported = true;
    co_return out;
  }
  // Each round starts with an empty pipe, because drainPipe empties it or the transfer ends.
  // Moving 3 MiB through a 1 MiB pipe takes at least three rounds.
  while (out.moved < n) {
    FillOutcome fill = co_await fillPipe(
        from, pipe, static_cast<size_t>(std::min<uint64_t>(n - out.moved, SIZE_MAX)));
    if (fill.unsupported) {
      // Falling back is only open to the caller while nothing has moved; later on, a refusal is
      // reported as a read error.
      if (out.moved == 0) {
        out.unsupported = true;
      } else {
        out.readError = asio::error::invalid_argument;
      }
      co_return out;
    }
    if (fill.error) {
      out.readError = fill.error;
      co_return out;
    }
    // Counts straight into out.moved, so after a write error it holds only what reached the
    // socket, while the rest stays in the pipe.
    out.writeError = co_await drainPipe(pipe, fill.got, to, &out.moved);
    if (out.writeError) co_return out;
  }
  co_return out;
}

}  // namespace kodaru::http
