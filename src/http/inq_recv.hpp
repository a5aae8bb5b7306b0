// A non-blocking receive that also brings back the kernel's count of what is left to read, by
// which a short read tells whether the socket is empty or an end of stream still waits.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kodaru::http {

// The count (TCP_INQ) stays above 0 while an unread end of stream is pending too; kAbsent when
// the socket was not asked to report it.
enum class InqCount { kZero, kMore, kAbsent };

struct InqRecv {
  ssize_t n;  // bytes received, 0 at the end of the stream, -1 with errno on failure
  InqCount inq;
};

inline InqRecv recvWithInq(int fd, void* data, size_t size) {
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {n, InqCount::kAbsent};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int inq = 0;
      std::memcpy(&inq, CMSG_DATA(c), sizeof inq);
      return {n, inq == 0 ? InqCount::kZero : InqCount::kMore};
    }
  }
  return {n, InqCount::kAbsent};
}

}  // namespace kodaru::http
