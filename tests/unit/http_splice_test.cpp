// Socket-to-socket transfers through a pipe: exact counts, early ends, a gone peer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "http/splice.hpp"
#include "support/loopback.hpp"

namespace kodaru::http {
namespace {

namespace asio = boost::asio;

using kodaru::testing::loopbackPair;

std::string pattern(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; i += 7) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Blocking reads of up to n bytes from a raw descriptor, each bounded by a receive time-out.
std::string readUpTo(int fd, size_t n) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

awaitable<void> runSplice(tcp::socket* from, tcp::socket* to, uint64_t n,
                          std::optional<SpliceOutcome>* out) {
  SplicePipe pipe;
  *out = co_await spliceExactly(*from, *to, n, pipe);
}

SpliceOutcome spliceOnce(asio::io_context& io, tcp::socket& from, tcp::socket& to, uint64_t n) {
  std::optional<SpliceOutcome> out;
  asio::co_spawn(io, runSplice(&from, &to, n, &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // On a thread of its own: the transfer keeps SIGPIPE blocked on the thread that ran it, and
  // processes that other tests spawn from the main thread must not inherit that.
  std::thread runner([&io] { io.run_for(std::chrono::seconds(10)); });
  runner.join();
  io.restart();
  EXPECT_TRUE(out.has_value()) << "the transfer did not end in time";
  return out.value_or(SpliceOutcome{});
}

TEST(Splice, MovesExactlyTheCountOrWhatCameBeforeTheEnd) {
  struct Case {
    const char* what;
    size_t sent;    // bytes the source writes
    bool close;     // the source closes after them
    uint64_t want;  // bytes asked for
    uint64_t moved;
    bool eof;
  } cases[] = {
      // More than the pipe holds, with bytes of what follows behind them that must stay.
      {"count reached, bytes beyond it left", (3u << 20) + 5, false, 3u << 20, 3u << 20, false},
      {"source ends short", 100000, true, 1u << 20, 100000, true},
      {"source ends exactly", 4096, true, 4096, 4096, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [srcPeer, src] = loopbackPair(io);
    auto [dst, dstPeer] = loopbackPair(io);
    std::string data = pattern(c.sent);
    std::thread feeder([&, fd = srcPeer.native_handle()] {
      writeAll(fd, data);
      if (c.close) ::shutdown(fd, SHUT_WR);
    });
    std::string got;
    std::thread reader([&, fd = dstPeer.native_handle()] { got = readUpTo(fd, c.moved); });
    SpliceOutcome out = spliceOnce(io, src, dst, c.want);
    reader.join();
    EXPECT_EQ(out.moved, c.moved) << c.what;
    EXPECT_EQ(out.readError == asio::error::eof, c.eof) << c.what << ": " << out.readError;
    EXPECT_FALSE(out.writeError) << c.what;
    EXPECT_TRUE(got == data.substr(0, c.moved)) << c.what << ": got " << got.size();
    if (c.sent > c.moved && !c.close) {
      EXPECT_EQ(readUpTo(src.native_handle(), c.sent - c.moved), data.substr(c.moved))
          << c.what << ": what follows the count is still in the source";
    }
    feeder.join();
  }
}

// A splice into a socket that can no longer send raises SIGPIPE unless the writer keeps it
// off: the transfer must fail with EPIPE and the process live on.
TEST(Splice, ClosedDestinationFailsTheWriteWithoutSignal) {
  asio::io_context io;
  auto [srcPeer, src] = loopbackPair(io);
  auto [dst, dstPeer] = loopbackPair(io);
  ::shutdown(dst.native_handle(), SHUT_WR);
  writeAll(srcPeer.native_handle(), "some bytes");
  SpliceOutcome out = spliceOnce(io, src, dst, 10);
  EXPECT_EQ(out.writeError, asio::error::broken_pipe);
  EXPECT_EQ(out.moved, 0u);
}

}  // namespace
}  // namespace kodaru::http
