// The switched-connection relay under adversarial peers: ends (FIN, reset) that come with the
// last bytes, slow readers, bulk and message-sized traffic both ways, many relays at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/cancellation.hpp"
#include "http/drained_read.hpp"
#include "http/upgrade.hpp"
#include "support/time_scale.hpp"

namespace kodaru::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A peer's end of a loopback connection, blocking, driven with poll-bounded calls.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK); }
  ~Peer() { closeFd(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }

  // Sends all of `data` in pieces of `piece` bytes; false on an error or when the bound passed.
  bool sendAll(const std::string& data, size_t piece, Clock::time_point until) {
    size_t off = 0;
    while (off < data.size()) {
      pollfd p{fd_, POLLOUT, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
      ssize_t m = ::send(fd_, data.data() + off, std::min(piece, data.size() - off),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (m < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (m <= 0) return false;
      off += static_cast<size_t>(m);
    }
    return true;
  }

  // Reads until the end of the stream, an error, `want` bytes or the bound; `ended` tells
  // whether an end (FIN or reset) was seen.
  std::string readUntil(size_t want, Clock::time_point until, bool* ended) {
    std::string got;
    *ended = false;
    char buf[65536];
    while (got.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) != 1) return got;
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        *ended = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeFd();
  }
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A loopback connection: the relay's end as a socket of `io` whose reads may claim it drained
// (as the front server's and the forwarder's are), the peer's end as a blocking descriptor.
std::pair<tcp::socket, std::unique_ptr<Peer>> relayLeg(asio::io_context& io, bool inqFirst) {
  asio::io_context setup;
  tcp::acceptor acc(setup, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(setup);
  a.connect(acc.local_endpoint());
  tcp::socket b = acc.accept();
  int relayFd = b.release();
  auto peer = std::make_unique<Peer>(a.release());
  tcp::socket s(io);
  s.assign(tcp::v4(), relayFd);
  if (inqFirst) {
    int on = 1;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  }
  allowDrainClaims(s);
  return {std::move(s), std::move(peer)};
}

// Bytes whose every position can be checked: a prefix of patterned(n, seed) is patterned.
std::string patterned(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// One relay between a client peer and an upstream peer, run on `io` by the caller.
struct Relay {
  Relay(asio::io_context& io, bool inqFirst) {
    auto [c, cp] = relayLeg(io, inqFirst);
    auto [u, up] = relayLeg(io, inqFirst);
    client = std::make_unique<tcp::socket>(std::move(c));
    upstream = std::make_unique<tcp::socket>(std::move(u));
    clientPeer = std::move(cp);
    upstreamPeer = std::move(up);
  }
  void start(asio::io_context& io, std::string clientPrefix, std::string upstreamPrefix) {
    asio::co_spawn(
        io,
        relayConnections(*client, std::move(clientPrefix), *upstream, std::move(upstreamPrefix)),
        [this](std::exception_ptr e) {
          failed = e != nullptr;
          done = true;
        });
  }
  std::unique_ptr<tcp::socket> client;
  std::unique_ptr<tcp::socket> upstream;
  std::unique_ptr<Peer> clientPeer;
  std::unique_ptr<Peer> upstreamPeer;
  std::atomic<bool> done{false};
  bool failed = false;
};

// Runs `io` on a thread of its own until stopped; the loop is what the relays live on.
class LoopThread {
 public:
  explicit LoopThread(asio::io_context& io) : io_(io), work_(asio::make_work_guard(io)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

bool waitDone(const std::atomic<bool>& done, Clock::time_point until) {
  while (!done && Clock::now() < until) std::this_thread::sleep_for(2ms);
  return done;
}

enum class End { kFin, kReset };

struct EndCase {
  const char* name;
  size_t bytes;  // sent by the upstream peer, then its end
  size_t piece;  // in sends of this size
  End end;
  bool inqFirst;            // the relay's sockets report the unread count from the start
  bool slowClient;          // the client peer starts reading only once the upstream has ended
  bool clientEnds = false;  // the other way round: the client sends and ends
};

class RelayEndTest : public ::testing::TestWithParam<EndCase> {};

// Whatever the upstream (or the client) sends before its end reaches the other side in order,
// then the end: a FIN after every byte, a reset after a prefix of them; the relay is over
// within the bound.
TEST_P(RelayEndTest, UpstreamEndAfterItsLastBytesReachesTheClient) {
  const EndCase& c = GetParam();
  for (int round = 0; round < 20; ++round) {
    asio::io_context io;
    Relay r(io, c.inqFirst);
    std::string data = patterned(c.bytes, static_cast<unsigned>(round));
    r.start(io, "", "");
    LoopThread loop(io);
    auto until = Clock::now() + kodaru::testing::scaled(20s);
    Peer& sender = c.clientEnds ? *r.clientPeer : *r.upstreamPeer;
    Peer& receiver = c.clientEnds ? *r.upstreamPeer : *r.clientPeer;
    std::thread up([&] {
      bool sent = sender.sendAll(data, c.piece, until);
      if (c.end == End::kFin) {
        sender.shutdownWrite();
        // Holds its end open (no reset for bytes it never reads) until the relay lets go.
        bool ended = false;
        sender.readUntil(SIZE_MAX, until, &ended);
      } else {
        sender.reset();
      }
      (void)sent;
    });
    if (c.slowClient) std::this_thread::sleep_for(20ms);  // a receiver that is slow to read
    bool ended = false;
    std::string got = receiver.readUntil(SIZE_MAX, until, &ended);
    up.join();
    EXPECT_TRUE(ended) << "round " << round << ": the end never reached the client after "
                       << got.size() << " of " << data.size() << " bytes";
    if (c.end == End::kFin) {
      EXPECT_EQ(got.size(), data.size()) << "round " << round;
      EXPECT_TRUE(got == data) << "round " << round << ": bytes corrupted or reordered";
    } else {
      EXPECT_TRUE(got.size() <= data.size() && data.compare(0, got.size(), got) == 0)
          << "round " << round << ": the client got bytes that were not sent";
    }
    EXPECT_TRUE(waitDone(r.done, until)) << "round " << round << ": the relay never ended";
    loop.stop();
    EXPECT_FALSE(r.failed);
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RelayEndTest,
    ::testing::Values(EndCase{"FewBytesFin", 3, 3, End::kFin, false, false},
                      EndCase{"FewBytesFinInq", 3, 3, End::kFin, true, false},
                      EndCase{"FewBytesReset", 3, 3, End::kReset, true, false},
                      EndCase{"MessagesFin", 40000, 700, End::kFin, true, false},
                      EndCase{"MessagesReset", 40000, 700, End::kReset, true, false},
                      EndCase{"BulkFin", 3 << 20, 1 << 20, End::kFin, true, false},
                      EndCase{"BulkFinSlowClient", 3 << 20, 1 << 20, End::kFin, true, true},
                      EndCase{"MessagesFinSlowClient", 200000, 1000, End::kFin, false, true},
                      EndCase{"BulkReset", 3 << 20, 1 << 20, End::kReset, true, false},
                      EndCase{"ClientFewBytesFin", 3, 3, End::kFin, false, false, true},
                      EndCase{"ClientFewBytesReset", 3, 3, End::kReset, true, false, true},
                      EndCase{"ClientMessagesFin", 40000, 700, End::kFin, true, false, true},
                      EndCase{"ClientMessagesReset", 40000, 700, End::kReset, false, false, true},
                      EndCase{"ClientBulkFinSlowUpstream", 3 << 20, 1 << 20, End::kFin, true, true,
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

// One direction blocked on a client that does not read must not hold up the other: messages
// from the client still reach the upstream, and once the client reads, every byte arrives.
TEST(RelayStress, BlockedDirectionLeavesTheOtherFlowing) {
  asio::io_context io;
  Relay r(io, true);
  // A small send buffer towards the client, so that the download stalls early (not a small
  // receive buffer at the client: its window would then open by less than a segment, and the
  // sender would wait for its persist timer).
  int small = 65536;
  ::setsockopt(r.client->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  r.start(io, "", "");
  LoopThread loop(io);
  auto until = Clock::now() + kodaru::testing::scaled(30s);
  std::string down = patterned(32 << 20, 7);  // far more than the sockets' buffers hold
  std::atomic<bool> downSent{false};
  std::thread up([&] { downSent = r.upstreamPeer->sendAll(down, 65536, until); });
  // While the download is stuck behind the client, the upload goes through, message by message.
  std::string upload;
  for (int i = 0; i < 50; ++i) {
    std::string msg = patterned(100 + static_cast<size_t>(i) * 37, 100 + static_cast<unsigned>(i));
    ASSERT_TRUE(r.clientPeer->sendAll(msg, msg.size(), until));
    bool ended = false;
    std::string got = r.upstreamPeer->readUntil(msg.size(), until, &ended);
    ASSERT_EQ(got, msg) << "message " << i << " of the upload";
    upload += got;
  }
  EXPECT_FALSE(downSent) << "the download did not fill the buffers: the test proves nothing";
  bool ended = false;
  std::string got = r.clientPeer->readUntil(down.size(), until, &ended);
  up.join();
  EXPECT_TRUE(got == down) << got.size() << " of " << down.size() << " bytes, intact "
                           << (down.compare(0, got.size(), got) == 0);
  r.clientPeer->shutdownWrite();
  EXPECT_TRUE(waitDone(r.done, until));
}

// Many relays on one loop, each exchanging messages both ways and ending with the upstream's
// last bytes and FIN in one go; the 101's bytes behind the head go first.
TEST(RelayStress, ManyRelaysEndWithTheirLastBytes) {
  constexpr int kRelays = 64;
  asio::io_context io;
  std::vector<std::unique_ptr<Relay>> relays;
  for (int i = 0; i < kRelays; ++i) {
    relays.push_back(std::make_unique<Relay>(io, i % 2 == 0));
    relays.back()->start(io, "client-prefix", "upstream-prefix");
  }
  LoopThread loop(io);
  auto until = Clock::now() + kodaru::testing::scaled(30s);
  std::vector<std::thread> threads;
  std::vector<int> okUp(kRelays), okDown(kRelays);
  for (int i = 0; i < kRelays; ++i) {
    threads.emplace_back([&, i] {
      Relay& r = *relays[static_cast<size_t>(i)];
      std::string up = patterned(1000 + static_cast<size_t>(i) * 517, static_cast<unsigned>(i));
      std::string down = patterned(5000 + static_cast<size_t>(i) * 911, 1000u + i);
      bool ended = false;
      // Client to upstream, then the upstream answers everything and closes at once.
      if (!r.clientPeer->sendAll(up, 300, until)) return;
      std::string atUp = r.upstreamPeer->readUntil(up.size() + 13, until, &ended);
      okUp[static_cast<size_t>(i)] = atUp == "client-prefix" + up;
      std::string last = down + "last";
      if (!r.upstreamPeer->sendAll(last, last.size(), until)) return;
      r.upstreamPeer->shutdownWrite();
      std::string atClient = r.clientPeer->readUntil(SIZE_MAX, until, &ended);
      okDown[static_cast<size_t>(i)] = ended && atClient == "upstream-prefix" + last;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRelays; ++i) {
    EXPECT_TRUE(okUp[static_cast<size_t>(i)]) << "relay " << i << " upload";
    EXPECT_TRUE(okDown[static_cast<size_t>(i)]) << "relay " << i << " download and its end";
    EXPECT_TRUE(waitDone(relays[static_cast<size_t>(i)]->done, until)) << "relay " << i;
  }
}

// Bytes received so far by one side, for a sender that waits until its last piece has arrived.
class Progress {
 public:
  void add(size_t n) {
    std::lock_guard<std::mutex> lock(m_);
    got_ += n;
    cv_.notify_all();
  }
  bool waitFor(size_t total, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_until(lock, until, [&] { return got_ >= total; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  size_t got_ = 0;
};

// Both ways at once, a stream that turns from messages to bulk and back, twice: messages sent
// one at a time (each a burst of its own), then frames of a small head sent alone and a large
// payload, as a WebSocket bulk transfer comes, then messages again. Every byte arrives in order.
TEST(RelayStress, MessagesAndBulkTakeTurnsBothWays) {
  asio::io_context io;
  Relay r(io, true);
  r.start(io, "", "");
  LoopThread loop(io);
  auto until = Clock::now() + kodaru::testing::scaled(30s);
  struct Way {
    Peer* from;
    Peer* to;
    unsigned seed;
    std::string sent;
    std::string got;
    Progress progress;
    // What the receiver reads of the sender's progress.
    std::atomic<size_t> sentSize{0};
    std::atomic<bool> sendOk{false};
  };
  Way ways[2] = {{r.clientPeer.get(), r.upstreamPeer.get(), 1, {}, {}, {}, {}, {}},
                 {r.upstreamPeer.get(), r.clientPeer.get(), 2, {}, {}, {}, {}, {}}};
  auto send = [&](Way& w, const std::string& piece, bool waitArrival) {
    w.sent += piece;
    w.sentSize = w.sent.size();
    return w.from->sendAll(piece, piece.size(), until) &&
           (!waitArrival || w.progress.waitFor(w.sent.size(), until));
  };
  auto sender = [&](Way& w) {
    unsigned k = w.seed * 1000;
    for (int turn = 0; turn < 2; ++turn) {
      for (int i = 0; i < 12; ++i) {
        if (!send(w, patterned(5 + static_cast<size_t>(i) * 150, ++k), true)) return;
      }
      for (int frame = 0; frame < 12; ++frame) {
        if (!send(w, patterned(14, ++k), false) || !send(w, patterned(256 << 10, ++k), false)) {
          return;
        }
      }
    }
    for (int i = 0; i < 12; ++i) {
      if (!send(w, patterned(7 + static_cast<size_t>(i) * 90, ++k), true)) return;
    }
    w.sendOk = true;
  };
  auto receiver = [&](Way& w) {
    char buf[65536];
    while (Clock::now() < until) {
      pollfd p{w.to->fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) {
        if (w.sendOk && w.got.size() >= w.sentSize) return;
        continue;
      }
      ssize_t n = ::recv(w.to->fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      w.got.append(buf, static_cast<size_t>(n));
      w.progress.add(static_cast<size_t>(n));
    }
  };
  std::vector<std::thread> threads;
  for (Way& w : ways) {
    threads.emplace_back(sender, std::ref(w));
    threads.emplace_back(receiver, std::ref(w));
  }
  for (auto& t : threads) t.join();
  for (Way& w : ways) {
    const char* name = &w == &ways[0] ? "client to upstream" : "upstream to client";
    EXPECT_TRUE(w.sendOk) << name << ": stalled after " << w.got.size() << " bytes";
    EXPECT_EQ(w.got.size(), w.sent.size()) << name;
    EXPECT_TRUE(w.got == w.sent) << name << ": bytes corrupted or reordered";
  }
  r.clientPeer->shutdownWrite();
  EXPECT_TRUE(waitDone(r.done, until));
}

}  // namespace
}  // namespace kodaru::http

namespace kodaru::http {
namespace {

// The upstream's last bytes and its FIN while the client still sends (and the upstream reads
// nothing, so the client's bytes wait unread at the relay): every byte the upstream sent
// before its end still reaches the client, then the end. Closing the client's socket with its
// bytes unread would make the kernel reset the connection and drop what the client had not yet
// taken of the upstream's bytes.
TEST(RelayStress, UpstreamEndWhileTheClientStillSends) {
  asio::io_context io;
  Relay r(io, true);
  r.start(io, "", "");
  LoopThread loop(io);
  auto until = Clock::now() + kodaru::testing::scaled(20s);
  std::string down = patterned(8 << 20, 3);
  std::atomic<bool> stop{false};
  std::thread client([&] {
    std::string chunk = patterned(65536, 9);
    while (!stop && Clock::now() < until) {
      if (!r.clientPeer->sendAll(chunk, chunk.size(), Clock::now() + 50ms) && !stop) continue;
    }
  });
  bool sent = r.upstreamPeer->sendAll(down, 1 << 20, until);
  r.upstreamPeer->shutdownWrite();
  bool ended = false;
  std::string got = r.clientPeer->readUntil(SIZE_MAX, until, &ended);
  stop = true;
  client.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(down.compare(0, got.size(), got) == 0);
  EXPECT_TRUE(waitDone(r.done, until));
}

}  // namespace
}  // namespace kodaru::http

namespace kodaru::http {
namespace {

// Whether a descriptor of this process still refers to the socket with inode `ino`.
bool socketHeld(ino_t ino) {
  std::string want = "socket:[" + std::to_string(ino) + "]";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string() == want) return true;
  }
  return false;
}

bool waitReleased(ino_t ino, Clock::time_point until) {
  while (socketHeld(ino) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return !socketHeld(ino);
}

enum class ClientAfterEnd { kStaysQuiet, kEnds, kResets, kKeepsSending };

struct LingerCase {
  const char* name;
  ClientAfterEnd client;  // what the client does once it has everything and the end
  LingerTimes times;
  bool cancelled = false;  // the request's cancellation has fired: the client is gone
};

constexpr std::chrono::milliseconds kNever{600000};

class RelayLingerTest : public ::testing::TestWithParam<LingerCase> {};

// The upstream ends its side while the client has not: the client gets every byte and then the
// end, and its socket is held until the client ends or resets, until it has been quiet for a
// while, or until the limit; a cancelled request closes it at once. The bounds of the rows
// leave one way for the socket to go within the test's wait.
TEST_P(RelayLingerTest, ClientSocketClosedWhenTheClientIsDone) {
  const LingerCase& c = GetParam();
  asio::io_context io;
  Relay r(io, true);
  struct stat st {};
  ASSERT_EQ(::fstat(r.client->native_handle(), &st), 0);
  Cancellation cancel;
  if (c.cancelled) cancel.fire();
  asio::co_spawn(io, relayConnections(*r.client, "", *r.upstream, "", &cancel, c.times),
                 [&r](std::exception_ptr e) {
                   r.failed = e != nullptr;
                   r.done = true;
                 });
  LoopThread loop(io);
  auto until = Clock::now() + kodaru::testing::scaled(20s);
  std::atomic<bool> stop{false};
  std::thread sender;
  if (c.client == ClientAfterEnd::kKeepsSending) {
    sender = std::thread([&] {
      std::string chunk = patterned(65536, 5);
      while (!stop && Clock::now() < until) {
        if (!r.clientPeer->sendAll(chunk, chunk.size(), Clock::now() + 50ms)) {
          pollfd p{r.clientPeer->fd(), POLLOUT, 0};
          // The relay has closed the connection: sends fail from now on.
          if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) return;
        }
      }
    });
  }
  std::string down = patterned(1 << 20, 11);
  EXPECT_TRUE(r.upstreamPeer->sendAll(down, 65536, until));
  // The relay ends after this, and the lingering starts after the relay's end.
  auto upstreamEnd = Clock::now();
  r.upstreamPeer->shutdownWrite();
  bool ended = false;
  std::string got = r.clientPeer->readUntil(SIZE_MAX, until, &ended);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(got == down) << got.size() << " of " << down.size() << " bytes";
  EXPECT_TRUE(waitDone(r.done, until)) << "the relay ends without waiting for the client";
  if (!c.cancelled && c.times.quiet == kNever && c.times.limit == kNever) {
    EXPECT_TRUE(socketHeld(st.st_ino)) << "the client's socket was closed before its end";
  }
  if (c.client == ClientAfterEnd::kEnds) r.clientPeer->shutdownWrite();
  if (c.client == ClientAfterEnd::kResets) r.clientPeer->reset();
  EXPECT_TRUE(waitReleased(st.st_ino, until)) << "the client's socket is still held";
  if (!c.cancelled &&
      (c.client == ClientAfterEnd::kStaysQuiet || c.client == ClientAfterEnd::kKeepsSending)) {
    // Only a timer could have let it go, and not before its time.
    EXPECT_GE(Clock::now() - upstreamEnd, std::min(c.times.quiet, c.times.limit));
  }
  stop = true;
  if (sender.joinable()) sender.join();
  loop.stop();
  EXPECT_FALSE(r.failed);
}

INSTANTIATE_TEST_SUITE_P(
    Linger, RelayLingerTest,
    ::testing::Values(LingerCase{"QuietClientAfterTheQuietPeriod", ClientAfterEnd::kStaysQuiet,
                                 LingerTimes{std::chrono::milliseconds(500), kNever}},
                      LingerCase{"ClientEnds", ClientAfterEnd::kEnds, LingerTimes{kNever, kNever}},
                      LingerCase{"ClientResets", ClientAfterEnd::kResets,
                                 LingerTimes{kNever, kNever}},
                      LingerCase{"SendingClientAtTheLimit", ClientAfterEnd::kKeepsSending,
                                 LingerTimes{kNever, std::chrono::milliseconds(1000)}},
                      LingerCase{"CancelledAtOnce", ClientAfterEnd::kStaysQuiet,
                                 LingerTimes{kNever, kNever}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kodaru::http
