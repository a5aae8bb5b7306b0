// The host channel: the message records, their JSON frames, and the one write-only Unix-socket
// connection to the host, shared by every sender under one lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace kodaru {

struct StartPayload {
  int64_t InitDuration = 0;  // whole milliseconds since startTime
  int64_t HTTPPort = 0;
};

struct StartMessage {
  static constexpr std::string_view Type = "server-started";
  StartPayload Payload;
};

struct RequestContext {
  std::string InvocationID;
  uint64_t RequestID = 0;
};

struct EndPayload {
  RequestContext Context;
  // Written as a JSON string when set; nothing sets it today, so the member never appears.
  std::optional<std::string> Error;
};

struct EndMessage {
  static constexpr std::string_view Type = "end";
  EndPayload Payload;
};

struct UnrecoverableErrorPayload {
  int64_t ExitCode = 0;  // as handed to fatal, 0 included
  std::string Message;
};

struct UnrecoverableErrorMessage {
  static constexpr std::string_view Type = "unrecoverable-error";
  UnrecoverableErrorPayload Payload;
};

using IPCMessage = std::variant<StartMessage, EndMessage, UnrecoverableErrorMessage>;

// The message as one compact JSON text, without the frame's closing 0x00 byte.
std::string encodeIPCMessage(const IPCMessage& message);
// The frame on the wire: the JSON text and one 0x00 byte, the only one in the frame.
std::string encodeIPCFrame(const IPCMessage& message);

// The lock that keeps frames whole. Coroutines on any io_context wait for it without blocking
// their thread (asyncLock); plain threads block (lock). Waiters are served first come, first
// served, and the lock passes straight to the next waiter on unlock.
class IPCMutex {
 public:
  IPCMutex() = default;
  IPCMutex(const IPCMutex&) = delete;
  IPCMutex& operator=(const IPCMutex&) = delete;

  void lock();
  void unlock();
  boost::asio::awaitable<void> asyncLock();

  struct Waiter {
    virtual void wake() = 0;

   protected:
    ~Waiter() = default;
  };

 private:
  // Takes the lock at once when it is free; else queues w, to be woken as the new owner.
  bool lockOrEnqueue(Waiter* w);

  std::mutex m_;
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

// A connected host socket; fd -1 when there is none.
struct IPCConnection {
  int fd = -1;
  std::string peerAddress;  // the host listener's address, as write errors name it
  explicit operator bool() const { return fd >= 0; }
};

// Connects a close-on-exec Unix stream socket to address: a path (relative to the working
// directory), or "@name" for the Linux abstract namespace.
Result<IPCConnection> dialUnix(std::string_view address);

// Writes one frame whole while holding mutex: after partial writes and interruptions, waiting
// while the socket's send buffer is full, with no time limit. A closed peer gives the
// broken-pipe error, never the signal.
//
// The blocking form parks the calling thread. It must not run on a thread whose io_context
// drives a coroutine that may hold the same mutex, since that coroutine could never finish.
Error writeIPCFrame(const IPCConnection& conn, IPCMutex& mutex, std::string_view frame);
// The coroutine form parks only the calling coroutine; conn and mutex must outlive the call.
boost::asio::awaitable<Error> asyncWriteIPCFrame(const IPCConnection& conn, IPCMutex& mutex,
                                                 std::string frame);

// The process-wide host channel: set at most once by connectIPC, before any other thread or
// task exists, and only read afterwards.
extern IPCConnection ipcConn;
extern IPCMutex ipcMutex;

// Opens ipcConn from KODARU_IPC_PATH. No error when the variable is unset or empty.
Error connectIPC();

// Sends one message on ipcConn. Succeeds without doing anything when there is no host channel.
boost::asio::awaitable<Error> sendIPCMessage(IPCMessage message);
// The same for plain threads and start-up (see writeIPCFrame on where it may run).
Error sendIPCMessageBlocking(const IPCMessage& message);
// The last message of the process, sent like the blocking form but keeping the lock for
// good, so no other sender's frame can follow it before the caller exits.
Error sendFinalIPCMessage(const IPCMessage& message);

}  // namespace kodaru
