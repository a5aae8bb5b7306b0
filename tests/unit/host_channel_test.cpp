// The host channel's socket side: connecting by path, relative path and abstract name, the
// error texts, broken pipes, and frames that stay whole while a slow host stalls only senders.
#include "host_channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/time_scale.hpp"

namespace kodaru {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Tests the sending end of a Unix stream socket against host sockets that the tests open in the
// same process. For the dialing tests, TempDir and bindUnix supply the addresses, dialUnix or
// connectIPC connects, and writeIPCFrame and asyncWriteIPCFrame send under one shared mutex. The
// last two tests use a socketpair instead, so they hold the host's end and decide when it is read.
// A zero byte ends each frame, and the reading side splits the stream on it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kodaru-ipc-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Closing a bound Unix socket leaves its file behind; removing the whole tree clears those files
  // too.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A Unix stream socket bound to address ("@name" for an abstract one), listening if asked.
int bindUnix(const std::string& address, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies no terminator: the zeroed struct supplies it. The address has to fit in sun_path, which
  // holds 108 bytes.
  std::memcpy(sa.sun_path, address.data(), address.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  // An abstract name starts with a zero byte and is exactly as long as len says, so a counted
  // terminator would become part of the name. "@ab" therefore adds 3 to the offset, while the path
  // "/ab" adds 4.
  if (address[0] == '@') {
    sa.sun_path[0] = '\0';
  } else {
    ++len;
  }
  // The ASSERT macros return without a value, so a function returning int can only use EXPECT
  // here.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << address;
  if (listening) {
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  return fd;
}

int acceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  // The caller owns the accepted descriptor.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(DialUnix, ErrorTexts) {
  TempDir dir;
  std::string refused = dir.path() + "/bound.sock";
  // Bound but never listening: the file exists, so connecting is refused rather than finding
  // nothing. It must stay open until the loop is over.
  int bound = bindUnix(refused, false);
  // Pads to exactly 108 bytes: a 22-byte directory plus the slash leaves 85 p's.
  std::string path108 = dir.path() + "/" + std::string(108 - dir.path().size() - 1, 'p');
  std::string abstract108 = "@kodaru-" + std::string(100, 'a');
  struct Case {
    std::string address;
    std::string cause;
  } cases[] = {
      {dir.path() + "/missing.sock", "connect: no such file or directory"},
      {refused, "connect: connection refused"},
      {path108, "connect: invalid argument"},                          // no room for the zero byte
      {path108.substr(0, 107), "connect: no such file or directory"},  // fits, so it is tried
      {abstract108 + "x", "connect: invalid argument"},                // 109 bytes
      {abstract108, "connect: connection refused"},                    // 108 bytes fit: tried
  };
  ASSERT_EQ(path108.size(), 108u);
  ASSERT_EQ(abstract108.size(), 108u);
  for (const auto& c : cases) {
    Result<IPCConnection> conn = dialUnix(c.address);
    ASSERT_FALSE(conn.ok()) << c.address;
    EXPECT_EQ(conn.error().text(), "dial unix " + c.address + ": " + c.cause);
  }
  ::close(bound);
}

TEST(DialUnix, PathRelativePathAndAbstractName) {
  TempDir dir;
  std::string path = dir.path() + "/host.sock";
  // The kernel completes a connect once it is queued in the backlog, so this single thread can
  // dial without anyone accepting.
  int host = bindUnix(path, true);
  // Abstract names live outside the file system, where TempDir cannot keep them apart; the process
  // id does that between simultaneous runs.
  std::string abstract = "@kodaru-test-" + std::to_string(::getpid());
  int abstractHost = bindUnix(abstract, true);

  Result<IPCConnection> byPath = dialUnix(path);
  ASSERT_TRUE(byPath.ok()) << byPath.error().text();
  EXPECT_EQ(byPath->peerAddress, path);
  // Without this flag the connection would stay open in programs the process starts.
  EXPECT_TRUE(::fcntl(byPath->fd, F_GETFD) & FD_CLOEXEC);

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  Result<IPCConnection> relative = dialUnix("host.sock");
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked; a failed dial then can't leave later tests in a directory about to be deleted.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(relative.ok()) << relative.error().text();
  EXPECT_EQ(relative->peerAddress, path);  // the host's own name for its socket

  Result<IPCConnection> byName = dialUnix(abstract);
  ASSERT_TRUE(byName.ok()) << byName.error().text();
  EXPECT_EQ(byName->peerAddress, abstract);

  for (int fd : {byPath->fd, relative->fd, byName->fd, host, abstractHost}) ::close(fd);
}

TEST(ConnectIPC, UnsetEmptyAndASingleSpace) {
  ::unsetenv("KODARU_IPC_PATH");
  // A false Error means success: unset and empty both mean that there is no host, and neither sets
  // ipcConn.
  EXPECT_FALSE(connectIPC());
  ::setenv("KODARU_IPC_PATH", "", 1);
  EXPECT_FALSE(connectIPC());
  EXPECT_FALSE(ipcConn);

  TempDir dir;  // an empty working directory: no socket named " " there
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::setenv("KODARU_IPC_PATH", " ", 1);
  // Only keeps the error for now, so that the directory and the variable are restored before the
  // checks on it.
  Error err = connectIPC();
  ASSERT_EQ(::chdir(cwd), 0);
  ::unsetenv("KODARU_IPC_PATH");
  // A single space is dialed as a real path, which is why two spaces stand before the colon.
  EXPECT_EQ(err.text(),
            "failed to connect to IPC socket: dial unix  : connect: no such file or directory");
  EXPECT_FALSE(ipcConn);
  // Without a host channel every send succeeds and does nothing.
  EXPECT_FALSE(sendIPCMessageBlocking(StartMessage{}));
}

TEST(WriteIPCFrame, HostGoneGivesBrokenPipeNotASignal) {
  TempDir dir;
  std::string path = dir.path() + "/host.sock";
  int host = bindUnix(path, true);
  Result<IPCConnection> conn = dialUnix(path);
  ASSERT_TRUE(conn.ok());
  ::close(acceptOne(host));

  IPCMutex mutex;
  const std::string want = "write unix @->" + path + ": write: broken pipe";
  // The explicit length keeps the zero byte in the frame; from "x\0" alone the string would stop
  // at the x. By default, writing to a closed peer raises SIGPIPE, which would end the whole test
  // program instead of returning this text.
  EXPECT_EQ(writeIPCFrame(*conn, mutex, std::string("x\0", 2)).text(), want);
  asio::io_context io;
  auto f =
      asio::co_spawn(io, asyncWriteIPCFrame(*conn, mutex, std::string("y\0", 2)), asio::use_future);
  // Returns once the coroutine has finished, so the get below doesn't wait.
  io.run();
  EXPECT_EQ(f.get().text(), want);
  // Each send tries again and fails again; the lock was given back every time.
  EXPECT_EQ(writeIPCFrame(*conn, mutex, std::string("z\0", 2)).text(), want);
  ::close(conn->fd);
  ::close(host);
}

// An io_context on a thread of its own.
class Worker {
 public:
  // Members are built in declaration order: io, then the work guard, then the thread. The guard
  // must exist before run() starts, or run() would return at once for lack of work.
  Worker() : work_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~Worker() {
    work_.reset();
    // Makes run() return even if tasks are still pending. The join must follow, because destroying
    // a joinable std::thread terminates the program.
    io.stop();
    thread_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Each wait resumes through the executor it was spawned on, so on a Worker this finishes only
// while that one thread is free to run handlers.
asio::awaitable<void> tick(int times) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < times; ++i) {
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Reads until n bytes have arrived or nothing comes for 5 seconds (scaled).
std::string readBytes(int fd, size_t n) {
  std::string out;
  char buf[65536];
  // May return more than n bytes, since a read takes whatever has arrived, or fewer after a
  // timeout, end of stream or error. Callers have to check the size.
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(testing::scaled(5s).count())) != 1) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

TEST(AsyncWriteIPCFrame, StalledHostBlocksOnlySenders) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  IPCConnection conn{sv[0], "host"};
  IPCMutex mutex;
  // 1 MiB, meant to exceed what the socket buffers take while nobody reads, so the write has to
  // stall midway.
  std::string big(1 << 20, 'b');
  big.back() = '\0';

  // Declared after conn and mutex, so both threads are joined before the objects their coroutines
  // refer to go away.
  Worker a;
  Worker b;
  auto bigDone = asio::co_spawn(a.io, asyncWriteIPCFrame(conn, mutex, big), asio::use_future);
  // The host reads nothing, yet the sender's thread goes on running other tasks.
  auto ticked = asio::co_spawn(a.io, tick(3), asio::use_future);
  ASSERT_EQ(ticked.wait_for(testing::scaled(5s)), std::future_status::ready);
  // A zero wait only polls the future: the big write must still be unfinished.
  EXPECT_NE(bigDone.wait_for(0s), std::future_status::ready);

  // Later senders, a coroutine elsewhere and a plain thread, wait their turn.
  auto smallDone = asio::co_spawn(b.io, asyncWriteIPCFrame(conn, mutex, std::string("S\0", 2)),
                                  asio::use_future);
  auto blockingDone = std::async(std::launch::async,
                                 [&] { return writeIPCFrame(conn, mutex, std::string("T\0", 2)); });
  // Shows that waiting for the mutex suspends the coroutine and leaves b's thread free.
  auto tickedB = asio::co_spawn(b.io, tick(3), asio::use_future);
  ASSERT_EQ(tickedB.wait_for(testing::scaled(5s)), std::future_status::ready);
  EXPECT_NE(smallDone.wait_for(0s), std::future_status::ready);
  EXPECT_NE(blockingDone.wait_for(0s), std::future_status::ready);

  // Reading is what lets the big write finish and pass the mutex on. The 4 extra bytes are the two
  // short frames.
  std::string got = readBytes(sv[1], big.size() + 4);
  ASSERT_EQ(bigDone.wait_for(testing::scaled(5s)), std::future_status::ready);
  ASSERT_EQ(smallDone.wait_for(testing::scaled(5s)), std::future_status::ready);
  ASSERT_EQ(blockingDone.wait_for(testing::scaled(5s)), std::future_status::ready);
  EXPECT_FALSE(bigDone.get());
  EXPECT_FALSE(smallDone.get());
  EXPECT_FALSE(blockingDone.get());
  ASSERT_EQ(got.size(), big.size() + 4);
  EXPECT_TRUE(got.compare(0, big.size(), big) == 0);
  std::string tail = got.substr(big.size());
  // Either waiting sender may get the mutex first, but neither frame may be split.
  EXPECT_TRUE(tail == std::string("S\0T\0", 4) || tail == std::string("T\0S\0", 4));
  ::close(sv[0]);
  ::close(sv[1]);
}

// The coroutine keeps references to conn and mutex, so both must outlive it.
asio::awaitable<Error> sendMany(const IPCConnection& conn, IPCMutex& mutex, int sender, int count) {
  for (int i = 0; i < count; ++i) {
    // Sizes from a few bytes to well beyond a socket buffer, so writes come in pieces.
    std::string body = std::to_string(sender) + ":" + std::to_string(i) + ":";
    // Sender 3 with i = 0 gives 314187 % 300000 = 14187 a's. The filler is a single repeated
    // letter, never a digit or colon, so foreign bytes inside a frame stand out.
    body.append(static_cast<size_t>((i * 7919 + sender * 104729) % 300000), 'a' + i % 26);
    body.push_back('\0');
    Error err = co_await asyncWriteIPCFrame(conn, mutex, std::move(body));
    if (err) co_return err;
  }
  co_return Error{};
}

TEST(AsyncWriteIPCFrame, ConcurrentSendersNeverInterleave) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  IPCConnection conn{sv[0], "host"};
  IPCMutex mutex;
  constexpr int kPerSender = 12;

  std::vector<std::future<Error>> done;
  {
    // Three threads run four coroutines each, as senders 0 to 11; two plain threads follow as 12
    // and 13.
    Worker w1, w2, w3;
    asio::io_context* ios[] = {&w1.io, &w2.io, &w3.io};
    int sender = 0;
    for (auto* io : ios) {
      for (int k = 0; k < 4; ++k) {
        done.push_back(
            asio::co_spawn(*io, sendMany(conn, mutex, sender++, kPerSender), asio::use_future));
      }
    }
    for (int t = 0; t < 2; ++t) {
      int id = sender++;
      // id is captured by value because sender goes on changing in the loop.
      done.push_back(std::async(std::launch::async, [&conn, &mutex, id] {
        for (int i = 0; i < kPerSender; ++i) {
          std::string body = std::to_string(id) + ":" + std::to_string(i) + ":" +
                             std::string(static_cast<size_t>(i * 40000), 'z') + '\0';
          if (Error e = writeIPCFrame(conn, mutex, body)) return e;
        }
        return Error{};
      }));
    }

    // Read until every sender is done, then whatever is left.
    std::string got;
    char buf[65536];
    auto allDone = [&] {
      for (auto& f : done) {
        if (f.wait_for(0s) != std::future_status::ready) return false;
      }
      return true;
    };
    auto deadline = std::chrono::steady_clock::now() + testing::scaled(30s);
    // This thread has to keep draining the socket, or the senders would block on a full buffer and
    // never finish.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{sv[1], POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        ssize_t n = ::read(sv[1], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
      } else if (allDone()) {
        break;
      }
    }
    ASSERT_TRUE(allDone());
    for (auto& f : done) EXPECT_FALSE(f.get());

    // Every frame whole, and each sender's frames in its own order.
    std::map<int, int> next;
    size_t frames = 0;
    size_t pos = 0;
    while (pos < got.size()) {
      size_t end = got.find('\0', pos);
      ASSERT_NE(end, std::string::npos);
      std::string frame = got.substr(pos, end - pos);
      pos = end + 1;
      ++frames;
      // stoi stops at the colon: "12:3:zzz" gives id 12, then i = 3 from after the first colon,
      // and "zzz" as the rest.
      int id = std::stoi(frame);
      size_t c1 = frame.find(':');
      size_t c2 = frame.find(':', c1 + 1);
      int i = std::stoi(frame.substr(c1 + 1));
      // A missing map entry starts at 0, so each sender's frames must count up from 0 without
      // gaps.
      EXPECT_EQ(i, next[id]++) << "sender " << id;
      std::string rest = frame.substr(c2 + 1);
      // The filler may be empty, as with i = 0 on the plain threads; rest[0] is then not used and
      // the search finds nothing.
      EXPECT_EQ(rest.find_first_not_of(rest.empty() ? 'x' : rest[0]), std::string::npos);
    }
    // 14 senders with 12 frames each make 168.
    EXPECT_EQ(frames, done.size() * kPerSender);
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace kodaru
