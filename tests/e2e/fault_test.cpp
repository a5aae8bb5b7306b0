// Faults around the real launcher, each in its own network namespace: the user server killed
// in the middle of an exchange, pooled connections dying under the launcher, clients that
// reset, a host that goes away or stops reading, descriptor exhaustion and many connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fault_support.hpp"

namespace {

using namespace e2e;

void resetNow(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// ---- The user server killed in the middle of an exchange ----

enum class Phase { kResponse, kUpload, kUpgrade };

struct KillCase {
  const char* name;
  Phase phase;
};

class UserServerKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(UserServerKilled, ClientCutOffLauncherReportsAndExits) {
  FaultFront f;
  ASSERT_FALSE(f.started.empty());
  Client c(f.connect());
  std::string id = "X-Kodaru-Internal-Invocation-Id: inv-1\r\nX-Kodaru-Internal-Request-Id: 1\r\n";
  switch (GetParam().phase) {
    case Phase::kResponse:
      ASSERT_TRUE(c.send(get("/stream", id)));
      ASSERT_TRUE(c.readUntil("tick\r\n"));  // the body is flowing
      break;
    case Phase::kUpload:
      ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: fault.test\r\n" + id +
                         "Content-Length: 104857600\r\n\r\n" + std::string(1 << 20, 'u')));
      break;
    case Phase::kUpgrade:
      ASSERT_TRUE(c.send(get("/ws", id + "Connection: Upgrade\r\nUpgrade: websocket\r\n")));
      ASSERT_TRUE(c.readUntil("\r\n\r\n"));
      ASSERT_TRUE(c.send("ping"));
      ASSERT_EQ(c.readExactly(4), "ping");
      break;
  }
  auto [pid, port] = f.userServer();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  EXPECT_TRUE(c.closedByPeer()) << "the client connection outlives the user server";
  Outcome out = f.run->wait();
  EXPECT_EQ(out.status, 1);
  std::vector<std::string> frames;
  while (auto frame = f.host.nextFrame(5s)) frames.push_back(*frame);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(),
            R"({"type":"unrecoverable-error","payload":{"exitCode":1,"message":"Expected a )"
            R"(long-running server process, but the user server exited unexpectedly: )"
            R"(signal: killed"}})");
  // A response cut off is an aborted exchange: no end. A switched one reported its end with
  // its 101. An upload may end either way: cut off by the launcher's exit, or answered with
  // 502 (a returned exchange, so with its end) when the broken upstream connection is noticed
  // before the user server's exit.
  frames.pop_back();
  const std::string end = endFrame(R"("inv-1")", "1");
  switch (GetParam().phase) {
    case Phase::kResponse:
      EXPECT_EQ(frames, std::vector<std::string>{});
      break;
    case Phase::kUpgrade:
      EXPECT_EQ(frames, std::vector<std::string>{end});
      break;
    case Phase::kUpload:
      EXPECT_TRUE(frames.empty() || frames == std::vector<std::string>{end});
      break;
  }
}

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Fault, UserServerKilled,
                         ::testing::Values(KillCase{"MidResponse", Phase::kResponse},
                                           KillCase{"MidUpload", Phase::kUpload},
                                           KillCase{"MidUpgrade", Phase::kUpgrade}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fault, UnrecoverableErrorIsTheLastFrame) {
  // Many exchanges end (with 502 and an end frame) right as the user server dies; none of
  // their frames may follow the report of its death.
  FaultFront f;
  ASSERT_FALSE(f.started.empty());
  std::vector<std::unique_ptr<Client>> uploads;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<Client>(f.connect());
    ASSERT_TRUE(
        c->send("POST /upload HTTP/1.1\r\nHost: fault.test\r\n"
                "X-Kodaru-Internal-Invocation-Id: up\r\nX-Kodaru-Internal-Request-Id: " +
                std::to_string(i) + "\r\nContent-Length: 1000000\r\n\r\nxx"));
    uploads.push_back(std::move(c));
  }
  auto [pid, port] = f.userServer();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  f.run->wait();
  std::vector<std::string> frames;
  while (auto frame = f.host.nextFrame(5s)) frames.push_back(*frame);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().starts_with(R"({"type":"unrecoverable-error")")) << frames.back();
}

// ---- Pooled connections dying under the launcher ----

TEST(Fault, PooledConnectionsClosedAtRandomNeverFailARequest) {
  FaultFront f({"FAULT_CLOSE_IDLE=1"});
  ASSERT_FALSE(f.started.empty());
  constexpr int kClients = 4;
  constexpr int kEach = 500;
  std::vector<int> failures(kClients, 0);
  std::vector<std::thread> threads;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(f.connect());
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client c(fds[i]);
      for (int n = 0; n < kEach; ++n) {
        Response r = c.roundTrip(get("/ok"));
        if (r.statusLine != "HTTP/1.1 200 OK" || r.body != "ok") ++failures[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], 0) << "client " << i;
  EXPECT_EQ(readFile(f.dir / "launcher.err").find("proxy error"), std::string::npos)
      << readFile(f.dir / "launcher.err");
}

// ---- Clients that reset ----

TEST(Fault, ClientResetsLeaveNoDescriptorBehind) {
  FaultFront f;
  ASSERT_FALSE(f.started.empty());
  auto [userPid, userPort] = f.userServer();
  // Every worker gets connections first: a worker's event loop opens its descriptors with its
  // first connection, which is no leak.
  for (int i = 0; i < 64; ++i) {
    Client warm(f.connect());
    ASSERT_EQ(warm.roundTrip(get("/ok")).body, "ok");
  }
  ASSERT_TRUE(eventually([&] { return descriptors(f.launcher(), userPort).frontClients == 0; }));
  Descriptors before = descriptors(f.launcher(), userPort);

  for (int i = 0; i < 1000; ++i) {
    int fd = f.connect();
    ASSERT_GE(fd, 0);
    Client c(fd);
    if (i % 2 == 0) {
      // Mid-request: the head and part of the body, then a reset.
      ASSERT_TRUE(
          c.send("POST /upload HTTP/1.1\r\nHost: fault.test\r\nContent-Length: 100000\r\n\r\n" +
                 std::string(1000, 'b')));
    } else {
      // Mid-response: the head of a large answer, then a reset.
      ASSERT_TRUE(c.send(get("/big")));
      ASSERT_TRUE(c.readUntil("\r\n\r\n"));
    }
    resetNow(c.fd());
    c.close();
  }
  Client after(f.connect());
  EXPECT_EQ(after.roundTrip(get("/ok")).body, "ok");
  after.close();

  Descriptors now;
  bool settled = eventually([&] {
    now = descriptors(f.launcher(), userPort);
    return now.frontClients == 0 && now.total - now.upstream == before.total - before.upstream;
  });
  EXPECT_TRUE(settled) << "descriptors " << now.total << " (clients " << now.frontClients
                       << ", upstream " << now.upstream << ") against " << before.total
                       << " (upstream " << before.upstream << ")\n"
                       << describeDescriptors(f.launcher());
  EXPECT_LE(now.upstream, 2) << "idle upstream connections beyond the pool's limit";
  EXPECT_EQ(::kill(f.launcher(), 0), 0) << "the launcher died";
}

// ---- The host channel failing ----

TEST(Fault, HostClosingItsSocketLeavesServingAlone) {
  FaultFront f;
  ASSERT_FALSE(f.started.empty());
  f.host.closeConnection();
  Client c(f.connect());
  for (int i = 0; i < 50; ++i) {
    std::string id = "X-Kodaru-Internal-Invocation-Id: inv\r\nX-Kodaru-Internal-Request-Id: " +
                     std::to_string(i) + "\r\n";
    EXPECT_EQ(c.roundTrip(get("/ok", i % 2 ? id : "")).body, "ok") << i;
  }
  EXPECT_EQ(::kill(f.launcher(), 0), 0) << "the launcher died";
}

TEST(Fault, HostNotReadingStallsNoRequestWithoutIdentity) {
  FaultFront f;
  ASSERT_FALSE(f.started.empty());
  // The host reads nothing more. Large identities fill the socket buffer within a few
  // requests; each is sent on a connection of its own and only its response is awaited.
  const std::string big(16384, 'i');
  std::vector<std::unique_ptr<Client>> identified;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<Client>(f.connect());
    ASSERT_TRUE(
        c->send(get("/ok", "X-Kodaru-Internal-Invocation-Id: " + big +
                               "\r\nX-Kodaru-Internal-Request-Id: " + std::to_string(i) + "\r\n")));
    identified.push_back(std::move(c));
  }
  for (int i = 0; i < 20; ++i) {
    Client c(f.connect());
    Response r = c.roundTrip(get("/ok"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(r.body, "ok") << i;
  }
  // Once the host reads again, every frame arrives whole.
  int ends = 0;
  while (auto frame = f.host.nextFrame(5s)) {
    if (frame->starts_with(R"({"type":"end","payload":{"context":{"invocationId":")" + big)) {
      ++ends;
    } else {
      ADD_FAILURE() << "unexpected frame " << frame->substr(0, 100);
    }
    if (ends == 100) break;
  }
  EXPECT_EQ(ends, 100);
}

// ---- Descriptor exhaustion ----

TEST(Fault, DescriptorExhaustionBacksOffAndRecovers) {
  FaultFront f;
  ASSERT_FALSE(f.started.empty());
  auto [userPid, userPort] = f.userServer();
  pid_t pid = f.launcher();
  {
    // Serving has begun (its workers hold their descriptors) once a request is answered.
    Client first(f.connect());
    ASSERT_EQ(first.roundTrip(get("/ok")).body, "ok");
  }
  ASSERT_TRUE(eventually([&] { return descriptors(pid, userPort).frontClients == 0; }));
  // Room for a handful of connections only.
  Descriptors d = descriptors(pid, userPort);
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low{static_cast<rlim_t>(d.total + 8), old.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<int> held;
  for (int i = 0; i < 40; ++i) held.push_back(f.connect());
  std::string err;
  ASSERT_TRUE(eventually([&] {
    err = readFile(f.dir / "launcher.err");
    return err.find("retrying in 1s") != std::string::npos;
  })) << err;
  EXPECT_NE(err.find(" http: Accept error: accept tcp 127.0.0.1:3000: accept4: too many open "
                     "files; retrying in 5ms\n"),
            std::string::npos)
      << err;
  for (const char* step : {"10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"}) {
    EXPECT_NE(err.find("too many open files; retrying in " + std::string(step) + "\n"),
              std::string::npos)
        << step;
  }
  // Backing off costs next to nothing: well under a tenth of the time passing.
  long ticks = cpuTicks(pid);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpuTicks(pid) - ticks, ::sysconf(_SC_CLK_TCK) / 5) << "CPU ticks in 2s";

  // Descriptors free up: serving resumes.
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  Client c(f.connect());
  Response r = c.roundTrip(get("/ok"));
  EXPECT_EQ(r.body, "ok");
}

// ---- Many connections at once ----

TEST(Fault, TenThousandConcurrentConnections) {
  constexpr int kWanted = 10000;
  // The launcher holds one descriptor for each client connection and one to the user server for
  // each request in flight; in a slow sanitizer build every request can be in flight at once,
  // so it needs two per connection and a few of its own. The hard limit is raised where that
  // is allowed; where it is not, as many connections are checked as that budget holds.
  constexpr rlim_t kSpare = 64;  // listener, host channel, event loop, standard streams
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlim_t budget = 2 * kWanted + kSpare;
  if (!raiseDescriptorLimit(budget)) {
    budget = limit.rlim_max;
    if (!raiseDescriptorLimit(budget)) GTEST_SKIP() << "the descriptor limit cannot be raised";
  }
  const int connections =
      static_cast<int>(std::min<rlim_t>(kWanted, budget > kSpare ? (budget - kSpare) / 2 : 0));
  if (connections < kWanted / 2) {
    GTEST_SKIP() << "a hard limit of " << budget << " descriptors holds only " << connections
                 << " connections";
  }
  if (connections < kWanted) {
    std::printf("the hard limit of %llu descriptors holds %d connections, not %d\n",
                static_cast<unsigned long long>(budget), connections, kWanted);
  }
  FaultFront f;
  ASSERT_FALSE(f.started.empty());
  std::vector<int> fds;
  fds.reserve(connections);
  for (int i = 0; i < connections; ++i) {
    int fd = f.connect();
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // All connections open at once; then a request on each, then every answer.
  const std::string request = get("/ok");
  for (int fd : fds) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  int ok = 0;
  std::map<std::string, int> others;  // what came instead of "200 ok", for the message
  for (int fd : fds) {
    Client c(fd);
    Response r = c.read(false, 60s);  // generous: a sanitizer build on a loaded machine
    if (r.statusLine == "HTTP/1.1 200 OK" && r.body == "ok") {
      ++ok;
    } else {
      ++others[r.statusLine.empty() ? "(nothing)" : r.statusLine];
    }
  }
  EXPECT_EQ(ok, connections);
  for (const auto& [what, n] : others) ADD_FAILURE() << n << " x " << what;
  if (!others.empty()) ADD_FAILURE() << readFile(f.dir / "launcher.err").substr(0, 2000);
}

// ---- Soak: only with KODARU_SOAK=<requests> (make soak) ----

TEST(Soak, MillionRequestsKeepMemoryAndDescriptorsFlat) {
  const char* soak = std::getenv("KODARU_SOAK");
  if (!soak) GTEST_SKIP() << "set KODARU_SOAK=<requests> (make soak)";
  const long total = std::atol(soak);
  constexpr int kClients = 8;
  FaultFront f;
  ASSERT_FALSE(f.started.empty());
  auto [userPid, userPort] = f.userServer();
  pid_t pid = f.launcher();

  // Every worker has served before the baseline is taken (its event loop's descriptors open
  // with its first connection).
  for (int i = 0; i < 64; ++i) {
    Client warm(f.connect());
    ASSERT_EQ(warm.roundTrip(get("/ok")).body, "ok");
  }
  ASSERT_TRUE(eventually([&] { return descriptors(pid, userPort).frontClients == 0; }));
  Descriptors before = descriptors(pid, userPort);

  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  long rssEarly = 0;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(f.connect());
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client c(fds[i]);
      // Pipelined in batches of 16, so the launcher rather than the test sets the pace.
      std::string batch;
      for (int k = 0; k < 16; ++k) batch += get(k % 4 == 0 ? "/upload" : "/ok");
      while (done.load() < total) {
        if (!c.send(batch)) {
          failed += 16;
          return;
        }
        for (int k = 0; k < 16; ++k) {
          Response r = c.read();
          if (r.statusLine != "HTTP/1.1 200 OK") ++failed;
        }
        done += 16;
      }
    });
  }
  // The first tenth warms up the pool and the allocator; memory is measured from there on.
  while (done.load() < total / 10) std::this_thread::sleep_for(10ms);
  rssEarly = rssKiB(pid);
  for (auto& t : threads) t.join();  // the clients close their connections as they end
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long rssEnd = rssKiB(pid);
  Descriptors after;
  bool settled = eventually([&] {
    after = descriptors(pid, userPort);
    return after.frontClients == 0 &&
           after.total - after.upstream == before.total - before.upstream;
  });
  std::printf(
      "soak: %ld requests in %.1fs, %ld failed; RSS %ld KiB after %ld requests, %ld KiB "
      "at the end; descriptors %d (%d upstream) before, %d (%d upstream) after\n",
      done.load(), seconds, failed.load(), rssEarly, total / 10, rssEnd, before.total,
      before.upstream, after.total, after.upstream);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LT(rssEnd - rssEarly, 4096) << "KiB of growth";
  EXPECT_TRUE(settled) << describeDescriptors(pid);
}

}  // namespace
