// The read that may mark a socket drained after a short read: what the peer does while the
// reader waits, or between its reads, must still reach the next read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "http/drained_read.hpp"
#include "http/reactor_flags.hpp"
#include "support/loopback.hpp"

namespace kodaru::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using kodaru::testing::loopbackPair;

struct Outcome {
  boost::system::error_code ec;
  std::string data;
};

// Reads until an error or `reads` reads, recording each outcome.
asio::awaitable<void> readSome(tcp::socket* s, size_t reads, std::vector<Outcome>* out) {
  char buf[64];
  for (size_t i = 0; i < reads; ++i) {
    auto [ec, n] =
        co_await asyncReadSomeDrained(*s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out->push_back(Outcome{ec, std::string(buf, n)});
    if (ec) co_return;
  }
}

// Waits (bounded) until the reader's side shows `events`, without reading anything.
bool awaitEvents(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 5000) == 1 && (p.revents & events);
}

void runUntil(asio::io_context& io, const std::vector<Outcome>& out, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
}

enum class PeerEnd { kClose, kReset };

// When the end reaches the reader's side: with the last bytes while the read waits for them;
// with the last bytes before the read starts (the read's own first attempt takes them); alone,
// after a short read took the last bytes, while the loop runs with no read waiting.
enum class Arrival { kWhileWaiting, kBeforeRead, kAfterShortRead };

struct EndCase {
  const char* name;
  PeerEnd end;
  Arrival arrival;
  bool claims;  // the reader's socket lets reads claim it drained (allowDrainClaims, TCP_INQ)
};

// Ends the peer's side with a FIN or a reset.
void endPeer(tcp::socket& peer, PeerEnd end) {
  if (end == PeerEnd::kReset) {
    linger l{1, 0};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  peer.close();
}

void allowClaims(tcp::socket& s) {
  int on = 1;
  ASSERT_EQ(::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on), 0);
  allowDrainClaims(s);
}

class DrainedReadEndTest : public ::testing::TestWithParam<EndCase> {};

// The end of the stream or a reset that reaches the reader with (or right after) the last
// bytes must still come to the next read: no readiness event is coming for it any more.
TEST_P(DrainedReadEndTest, EndThatCameWithTheLastBytesReachesTheNextRead) {
  const EndCase& c = GetParam();
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // so that poll runs the loop between reads
  auto [peer, reader] = loopbackPair(io);
  if (c.claims) allowClaims(reader);
  std::vector<Outcome> out;
  auto spawnRead = [&](size_t reads) {
    asio::co_spawn(io, readSome(&reader, reads, &out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  };
  size_t reads = 2;
  switch (c.arrival) {
    case Arrival::kWhileWaiting:
      spawnRead(2);
      io.poll();  // the first read now waits for the socket
      ASSERT_TRUE(out.empty());
      ASSERT_EQ(::send(peer.native_handle(), "abc", 3, MSG_NOSIGNAL), 3);
      endPeer(peer, c.end);
      ASSERT_TRUE(awaitEvents(reader.native_handle(), POLLRDHUP | POLLHUP | POLLERR));
      break;
    case Arrival::kBeforeRead:
      ASSERT_EQ(::send(peer.native_handle(), "abc", 3, MSG_NOSIGNAL), 3);
      endPeer(peer, c.end);
      ASSERT_TRUE(awaitEvents(reader.native_handle(), POLLRDHUP | POLLHUP | POLLERR));
      spawnRead(2);
      break;
    case Arrival::kAfterShortRead:
      // A first read that takes "abc" alone, a second one started once the end is in.
      reads = 1;
      spawnRead(1);
      io.poll();
      ASSERT_EQ(::send(peer.native_handle(), "abc", 3, MSG_NOSIGNAL), 3);
      runUntil(io, out, 1);
      ASSERT_EQ(out.size(), 1u);
      endPeer(peer, c.end);
      ASSERT_TRUE(awaitEvents(reader.native_handle(), POLLRDHUP | POLLHUP | POLLERR));
      io.poll();  // the loop takes the end's event while no read waits
      spawnRead(1);
      reads = 2;
      break;
  }

  runUntil(io, out, reads);
  ASSERT_EQ(out.size(), 2u) << "the read after the last bytes never completed";
  EXPECT_FALSE(out[0].ec);
  EXPECT_EQ(out[0].data, "abc");
  if (c.end == PeerEnd::kClose) {
    EXPECT_EQ(out[1].ec, asio::error::eof);
  } else {
    EXPECT_TRUE(out[1].ec);
  }
  EXPECT_EQ(out[1].data, "");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DrainedReadEndTest,
    ::testing::Values(
        EndCase{"Close", PeerEnd::kClose, Arrival::kWhileWaiting, false},
        EndCase{"Reset", PeerEnd::kReset, Arrival::kWhileWaiting, false},
        EndCase{"ClaimsClose", PeerEnd::kClose, Arrival::kWhileWaiting, true},
        EndCase{"ClaimsReset", PeerEnd::kReset, Arrival::kWhileWaiting, true},
        EndCase{"ClaimsCloseBeforeRead", PeerEnd::kClose, Arrival::kBeforeRead, true},
        EndCase{"ClaimsResetBeforeRead", PeerEnd::kReset, Arrival::kBeforeRead, true},
        EndCase{"ClaimsCloseAfterShortRead", PeerEnd::kClose, Arrival::kAfterShortRead, true},
        EndCase{"ClaimsResetAfterShortRead", PeerEnd::kReset, Arrival::kAfterShortRead, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A short read claims the socket drained (the next read waits for readiness without a receive
// of its own) only where claims are allowed, and asks a socket without the kernel's unread
// count for it; a full read never claims.
TEST(DrainedReadTest, ShortReadClaimsOnlyWhereAllowed) {
  for (bool claims : {false, true}) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto [peer, reader] = loopbackPair(io);
    if (claims) allowDrainClaims(reader);  // no TCP_INQ yet: the first short read sets it
    bool* flags = reactorTryFlags(reader);
    ASSERT_NE(flags, nullptr);
    std::vector<Outcome> out;
    // Full (64 bytes), short without the count, short with it.
    std::string full(64, 'x');
    for (const std::string& msg : {full, std::string("ab"), std::string("cd")}) {
      asio::co_spawn(io, readSome(&reader, 1, &out), [](std::exception_ptr) {});
      io.poll();
      ASSERT_EQ(::send(peer.native_handle(), msg.data(), msg.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(msg.size()));
      size_t before = out.size();
      runUntil(io, out, before + 1);
      ASSERT_EQ(out.size(), before + 1);
      EXPECT_EQ(out.back().data, msg);
      bool claimed = !flags[asio::detail::reactor::read_op];
      EXPECT_EQ(claimed, claims && msg == "cd") << "claims " << claims << ", read " << msg;
    }
    int inq = 0;
    socklen_t len = sizeof inq;
    ASSERT_EQ(::getsockopt(reader.native_handle(), IPPROTO_TCP, TCP_INQ, &inq, &len), 0);
    EXPECT_EQ(inq != 0, claims);
  }
}

// Bytes that come while nobody reads, after a short read, reach the next read; a queued read
// still ends with operation_aborted when the socket is cancelled or closed.
TEST(DrainedReadTest, LaterBytesAndCancellation) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // so that poll runs the reactor between reads
  auto [peer, reader] = loopbackPair(io);
  std::vector<Outcome> out;
  asio::co_spawn(io, readSome(&reader, 1, &out), [](std::exception_ptr) {});
  io.poll();
  ASSERT_EQ(::send(peer.native_handle(), "ab", 2, MSG_NOSIGNAL), 2);
  runUntil(io, out, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, "ab");

  // The reactor runs (a posted handler) with the socket idle, then bytes come.
  ASSERT_EQ(::send(peer.native_handle(), "cd", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(awaitEvents(reader.native_handle(), POLLIN));
  io.poll();
  asio::co_spawn(io, readSome(&reader, 1, &out), [](std::exception_ptr) {});
  runUntil(io, out, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].data, "cd");

  for (bool close : {false, true}) {
    size_t before = out.size();
    asio::co_spawn(io, readSome(&reader, 1, &out), [](std::exception_ptr) {});
    io.poll();
    ASSERT_EQ(out.size(), before);
    if (close) {
      reader.close();
    } else {
      reader.cancel();
    }
    runUntil(io, out, before + 1);
    ASSERT_EQ(out.size(), before + 1);
    EXPECT_EQ(out.back().ec, asio::error::operation_aborted) << (close ? "close" : "cancel");
  }
}

}  // namespace
}  // namespace kodaru::http
