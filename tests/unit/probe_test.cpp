// Port allocation and the readiness probe against real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/time_scale.hpp"
#include "utils.hpp"

namespace kodaru {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks how a port is picked, and how long a wait for a server keeps trying, how often it
// connects and what its error says. probe runs one wait on an io_context of its own; run returns
// once the coroutine has ended, so the future is ready when get reads it. Listener plays the
// server: the kernel completes connections into its queue although nothing accepts them, and the
// tests inspect that queue afterwards. Budgets are real time, so a wait that fails blocks its test
// for that long.
Error probe(int port, std::chrono::nanoseconds budget) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, waitForServer(port, budget), boost::asio::use_future);
  io.run();
  return f.get();
}

// Address and port go in as network byte order. Port 0 asks the kernel to choose a free one at
// bind.
sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// A listener on a free loopback port that never accepts.
struct Listener {
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    // The calls run left to right and stop at the first failure. After the bind to port 0,
    // getsockname overwrites sa with the port the kernel chose.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      // A fatal ASSERT cannot be used in a constructor, so the failure is only recorded here.
      ADD_FAILURE() << "listener: " << errno;
    }
    port = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(FindFreePort, ReturnsAPortItNoLongerHolds) {
  Result<int> port = findFreePort();
  ASSERT_TRUE(port.ok()) << port.error().text();
  EXPECT_GT(*port, 0);
  EXPECT_LE(*port, 65535);
  // Its listener is closed: the port can be bound again at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(*port);
  // SO_REUSEADDR is not set, so a listener still open on this port would make the bind fail.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
  ::close(fd);
}

TEST(FindFreePort, ListenerErrorText) {
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Only the soft limit in the copy is lowered. The hard limit stays, so the old value can be set
  // again without privileges.
  rlimit none = old;
  none.rlim_cur = 3;  // no descriptor beyond standard input, output and error
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // The result is checked only after the limit is restored: a failing ASSERT leaves the test at
  // once, and later tests would then be unable to open descriptors.
  Result<int> port = findFreePort();
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().text(), "listen tcp 127.0.0.1:0: socket: too many open files");
}

TEST(WaitForServer, RefusedUntilTheBudgetIsSpent) {
  Result<int> port = findFreePort();
  ASSERT_TRUE(port.ok());
  auto start = Clock::now();
  // Nobody listens on the port, so each connect is refused at once. Lasting the full 120ms
  // therefore takes more than the first refusal.
  Error err = probe(*port, 120ms);
  auto elapsed = Clock::now() - start;
  std::string addr = "127.0.0.1:" + std::to_string(*port);
  EXPECT_EQ(err.text(), "server did not start listening on " + addr + " within 120ms: dial tcp " +
                            addr + ": connect: connection refused");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_GE(elapsed, 120ms);  // it does not give up before the deadline
}

TEST(WaitForServer, NoAttemptWithoutBudget) {
  struct Case {
    std::chrono::nanoseconds budget;
    const char* shown;
  } cases[] = {{0ns, "0s"}, {-5ms, "-5ms"}};
  Listener listener(16);  // would succeed at once if any attempt were made
  for (const auto& c : cases) {
    Error err = probe(listener.port, c.budget);
    EXPECT_EQ(err.text(), "server did not start listening on 127.0.0.1:" +
                              std::to_string(listener.port) + " within " + c.shown);
    // Without an attempt there is no dial error, so the text ends after the budget and there is no
    // cause.
    EXPECT_EQ(err.cause(), nullptr);
  }
  // A listening socket polls readable when a connection waits in its queue; the zero timeout only
  // looks and does not wait.
  pollfd p{listener.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection was attempted";
}

TEST(WaitForServer, AttemptTimesOutAgainstAFullAcceptQueue) {
  Listener listener(0);
  // Fill the accept queue: once it is full the kernel drops further SYNs, so a connect hangs.
  std::vector<int> clients;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    clients.push_back(fd);
    sockaddr_in sa = loopback(listener.port);
    // A connect that succeeds at once found room in the queue, so the next one is tried.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd p{fd, POLLOUT, 0};
    // A loopback handshake normally ends well within 300ms, so a socket still not writable by then
    // is taken as proof that the queue is full.
    full = ::poll(&p, 1, 300) == 0;
  }
  ASSERT_TRUE(full) << "could not fill the accept queue";

  Error err = probe(listener.port, 300ms);
  std::string addr = "127.0.0.1:" + std::to_string(listener.port);
  EXPECT_EQ(err.text(), "server did not start listening on " + addr + " within 300ms: dial tcp " +
                            addr + ": i/o timeout");
  // The timeout kind of the dial error must also be visible on the outer error.
  EXPECT_TRUE(err.is(Error::Kind::kTimeout));
  for (int fd : clients) ::close(fd);
}

TEST(WaitForServer, ListeningServerSeesOneConnectionWithoutData) {
  Listener listener(16);
  // An Error that tests false means success. The 5s are an upper limit, scaled for slow runs.
  EXPECT_FALSE(probe(listener.port, testing::scaled(5s)));
  // The connection waits in the kernel's queue, so it can be accepted after the probe has ended.
  int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  pollfd p{conn, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  // Data and a close both make the socket readable; read tells them apart, giving 0 for the close.
  EXPECT_EQ(::read(conn, &c, 1), 0) << "the probe sent data";
  ::close(conn);
  // The accept above took one connection out, so anything still waiting would be a second.
  pollfd l{listener.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&l, 1, 0), 0) << "more than one connection";
}

}  // namespace
}  // namespace kodaru
