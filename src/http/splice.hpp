// Moving bytes from one socket to another through a pipe, without copying them to user space:
// the pipe, the transfer of an exact count, and the SIGPIPE that a splice into a socket can
// raise.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>

#include "http/io.hpp"

namespace kodaru::http {

// Below this many bytes a copy through user space costs less than setting up a pipe.
inline constexpr int64_t kSpliceMinimum = 65536;

class SplicePipe {
 public:
  SplicePipe() = default;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  // Creates the pipe on first use; false when no pipe can be had.
  bool open();
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  size_t capacity() const { return capacity_; }

 private:
  int fds_[2] = {-1, -1};
  size_t capacity_ = 0;
};

// splice(2) into a socket cannot ask for MSG_NOSIGNAL, so a peer that has gone would raise
// SIGPIPE. Blocks SIGPIPE on the calling thread (once per thread); the signal that an EPIPE
// then leaves pending is taken back with dropPendingSigpipe().
void blockSigpipeOnThisThread();
void dropPendingSigpipe();

// Splices the pipe's first n bytes into `to`, waiting for room as needed, and counts them in
// *written. An error, or the socket closed meanwhile (operation_aborted), ends it.
awaitable<boost::system::error_code> drainPipe(SplicePipe& pipe, size_t n, tcp::socket& to,
                                               uint64_t* written);

struct FillOutcome {
  size_t got = 0;                   // bytes now in the pipe
  boost::system::error_code error;  // asio::error::eof when the source has ended
  bool unsupported = false;         // splice refused the source; nothing was taken
};

// Takes up to n bytes (at most the pipe's capacity) from `from` into the empty pipe, waiting
// until the socket has some.
awaitable<FillOutcome> fillPipe(tcp::socket& from, SplicePipe& pipe, size_t n);

struct SpliceOutcome {
  uint64_t moved = 0;                   // bytes written to `to`
  boost::system::error_code readError;  // asio::error::eof when the source ended early
  boost::system::error_code writeError;
  bool unsupported = false;  // splice refused these descriptors; nothing has moved
};

// Moves exactly n bytes from `from` to `to` (fewer when either side fails), never reading past
// them. Both sockets must stay open (or be closed only by a cancellation, which ends this with
// operation_aborted).
awaitable<SpliceOutcome> spliceExactly(tcp::socket& from, tcp::socket& to, uint64_t n,
                                       SplicePipe& pipe);

}  // namespace kodaru::http
