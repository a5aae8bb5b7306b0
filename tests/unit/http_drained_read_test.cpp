// The read that marks a socket drained after a short read: what the peer does while the reader
// waits, or between its reads, must still reach the next read.
#include <gtest/gtest.h>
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

struct EndCase {
  const char* name;
  PeerEnd end;
};

class DrainedReadEndTest : public ::testing::TestWithParam<EndCase> {};

// The last bytes and the end of the stream reach the reader together while it waits: the
// read that takes the bytes leaves them short, and the end must still come to the next read
// (no readiness event is coming for it any more).
TEST_P(DrainedReadEndTest, EndThatCameWithTheLastBytesReachesTheNextRead) {
  asio::io_context io;
  auto [peer, reader] = loopbackPair(io);
  std::vector<Outcome> out;
  asio::co_spawn(io, readSome(&reader, 2, &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.poll();  // the first read now waits for the socket
  ASSERT_TRUE(out.empty());

  ASSERT_EQ(::send(peer.native_handle(), "abc", 3, MSG_NOSIGNAL), 3);
  if (GetParam().end == PeerEnd::kReset) {
    linger l{1, 0};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  peer.close();
  ASSERT_TRUE(awaitEvents(reader.native_handle(), POLLRDHUP | POLLHUP | POLLERR));

  runUntil(io, out, 2);
  ASSERT_EQ(out.size(), 2u) << "the read after the last bytes never completed";
  EXPECT_FALSE(out[0].ec);
  EXPECT_EQ(out[0].data, "abc");
  if (GetParam().end == PeerEnd::kClose) {
    EXPECT_EQ(out[1].ec, asio::error::eof);
  } else {
    EXPECT_TRUE(out[1].ec);
  }
  EXPECT_EQ(out[1].data, "");
}

INSTANTIATE_TEST_SUITE_P(Ends, DrainedReadEndTest,
                         ::testing::Values(EndCase{"Close", PeerEnd::kClose},
                                           EndCase{"Reset", PeerEnd::kReset}),
                         [](const auto& info) { return std::string(info.param.name); });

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
