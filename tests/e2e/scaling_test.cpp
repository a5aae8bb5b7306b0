// What one request or answer costs the launcher as it grows along one dimension: each row is
// fed at size n and 16n through the real launcher (one exchange per connection, against a user
// server that answers with exact bytes), and the verdict rests on the ratio of the launcher's
// CPU time between the two, its fixed cost (an exchange of size 0) taken off: a linear cost
// gives about 16, a quadratic one about 256. No absolute time is asserted. The peak memory of a
// large request head in flight is reported beside it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/fault_support.hpp"
#include "support/strict_http.hpp"

namespace {

using namespace e2e;
namespace strict = kodaru::testing::strict;

// Between the 16 of a linear cost and the 256 of a quadratic one: the sizes below are such that
// a quadratic term already outweighs the linear one at n. With the launcher, its user server and
// the client on one CPU (see OneCpu), linear rows come out at 15 to 60.
constexpr double kMaxRatio = 128;
// A row whose first measurement at 16n is this far past the bound has failed whatever repeats
// would show; stopping spares a slow build minutes of quadratic work.
constexpr double kHopeless = 3 * kMaxRatio;
constexpr int kRepeats = 5;
constexpr int kLargeRepeats = 40;
constexpr double kLargeEffort = 1.5;  // seconds of the launcher's CPU
constexpr double kEnoughAtN = 0.004;  // seconds of the launcher's CPU beyond the fixed cost
// Within the head limits: a request head of 1 MiB and 4 KiB, an answer's head of 10 MiB.
constexpr size_t kMaxRequestBytes = 1040000;
constexpr size_t kMaxResponseBytes = 8 << 20;
// An answer's trailer section may take 1 MiB and 4 KiB.
constexpr size_t kMaxTrailerRowBytes = 2000000;
constexpr int kBatch = 16;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Shadow memory and quarantines make memory peaks meaningless, and instrumented parsing weighs
// more against plain copying.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// CPU time of every thread of a process so far, in nanoseconds (the scheduler's own account,
// finer than the clock ticks of /proc/PID/stat).
double cpuSeconds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* tasks = ::opendir(dir.c_str());
  if (!tasks) return -1;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  ::closedir(tasks);
  return total;
}

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// One exchange: the request bytes, and the bytes the user server answers with (for a target
// /r/NAME) when the row is about answers.
struct Exchange {
  std::string request;
  std::string response;
  int finals = 1;  // final responses the client must get
};

// What the client got, read by the tests' own reader.
struct Received {
  bool finished = false;  // the launcher closed the connection in time
  std::vector<strict::Message> responses;
  std::string error;
};

// Sends the request while reading, then reads up to the launcher's close (every request asks
// for it), all within limit.
Received exchange(int fd, const std::string& request, std::chrono::milliseconds limit) {
  Received out;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t sent = 0;
  std::string got;
  bool eof = false;
  while (!eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.error = "timed out";
      return out;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000))) < 0) break;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (errno != EAGAIN) {
        sent = request.size();  // the launcher stopped reading: what it answered still counts
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        eof = true;
      }
    }
  }
  out.finished = true;
  std::string_view rest = got;
  while (!rest.empty()) {
    strict::Message m;
    size_t used = 0;
    if (strict::readResponse(rest, true, "GET", used, m) != strict::Status::kComplete) {
      out.error = "unreadable response at byte " + std::to_string(got.size() - rest.size()) + ": " +
                  std::string(rest.substr(0, 200));
      break;
    }
    rest.remove_prefix(used);
    out.responses.push_back(std::move(m));
  }
  return out;
}

// ---- The dimensions ----

// Field names of one width, so that a descending series sorts the same as text and as numbers.
std::string name(const char* prefix, size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%07zu", prefix, i);
  return buf;
}

// k distinct names, last first.
std::string descendingFields(const char* prefix, size_t k, const std::string& value = "v") {
  std::string out;
  for (size_t i = k; i-- > 0;) out += name(prefix, i) + ": " + value + "\r\n";
  return out;
}

std::string repeated(const std::string& s, size_t k) {
  std::string out;
  out.reserve(s.size() * k);
  for (size_t i = 0; i < k; ++i) out += s;
  return out;
}

// A list of the k names, last first, on lines of 16 names each (a field line stays short).
std::string listFields(const char* field, const char* prefix, size_t k) {
  std::string out;
  for (size_t i = k; i > 0;) {
    std::string line;
    for (size_t j = 0; j < 16 && i > 0; ++j) line += (line.empty() ? "" : ", ") + name(prefix, --i);
    out += std::string(field) + ": " + line + "\r\n";
  }
  return out;
}

const std::string kHost = "Host: scale.test\r\n";
const std::string kClose = "Connection: close\r\n";

Exchange get(const std::string& target, const std::string& fields) {
  return {"GET " + target + " HTTP/1.1\r\n" + kHost + fields + "\r\n", ""};
}

Exchange chunkedPost(const std::string& chunks, const std::string& trailers) {
  return {"POST /up HTTP/1.1\r\n" + kHost + kClose + "Transfer-Encoding: chunked\r\n\r\n" + chunks +
              "0\r\n" + trailers + "\r\n",
          ""};
}

// A request for an answer of exactly these bytes.
Exchange answer(std::string response) {
  Exchange e = get("/r/", kClose + "TE: trailers\r\n");
  e.response = std::move(response);
  return e;
}

std::string okHead(const std::string& fields) {
  return "HTTP/1.1 200 OK\r\n" + fields;
}

std::string chunkedAnswer(const std::string& headFields, const std::string& chunks,
                          const std::string& trailers) {
  return okHead(headFields + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n" + trailers +
                "\r\n");
}

struct Row {
  const char* name;
  size_t n;  // the unit count at n; measured at 0, n and 16n
  std::function<Exchange(size_t)> make;
  int status = 200;                // the final answer expected (a refusal still costs its reading)
  std::vector<std::string> env{};  // more of the launcher's environment
  size_t maxAnswer = kMaxResponseBytes;  // the largest answer 32n may make
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table{
      // ---- Requests ----
      {"RequestDistinctNamesDescending", 2500,
       [](size_t k) { return get("/", kClose + descendingFields("F", k)); }},
      {"RequestRepeatedName", 4000,
       [](size_t k) { return get("/", kClose + repeated("X-Same: v\r\n", k)); }},
      {"RequestConnectionNamingFields", 1500,
       [](size_t k) {
         return get("/", descendingFields("F", k) + kClose + listFields("Connection", "F", k));
       }},
      {"RequestTrailersDescending", 2500,
       [](size_t k) { return chunkedPost("1\r\na\r\n", descendingFields("T", k)); }},
      {"RequestTransferEncodingList", 4000,
       [](size_t k) {
         return get("/",
                    kClose + "Transfer-Encoding: " + repeated("gzip, ", k + 1) + "chunked\r\n");
       },
       501},
      {"RequestLongValue", 64 << 10,
       [](size_t k) { return get("/", kClose + "X-Long: " + std::string(k, 'v') + "\r\n"); }},
      {"RequestChunkExtensions", 8000,
       [](size_t k) { return chunkedPost(repeated("1;name=value\r\nx\r\n", k), ""); }},
      {"RequestOneByteChunks", 8000,
       [](size_t k) { return chunkedPost(repeated("1\r\nx\r\n", k), ""); }},
      {"RequestPathEscapes", 16000, [](size_t k) { return get("/" + repeated("%41", k), kClose); }},
      {"RequestRoutePrefix",
       16000,
       [](size_t k) { return get("/api/" + repeated("a/", k), kClose); },
       200,
       {"KODARU_SERVICE_ROUTE_PREFIX_STRIP=1", "KODARU_SERVICE_ROUTE_PREFIX=/api"}},
      {"RequestForwardedFor", 2400,
       [](size_t k) { return get("/", kClose + repeated("X-Forwarded-For: 10.1.2.3\r\n", k)); }},
      {"RequestPipelined", 500,
       [](size_t k) {
         Exchange e{repeated("GET /p HTTP/1.1\r\n" + kHost + "\r\n", k) + get("/", kClose).request,
                    "", static_cast<int>(k) + 1};
         return e;
       }},
      // ---- Answers ----
      {"ResponseDistinctNamesDescending", 2500,
       [](size_t k) {
         return answer(okHead(descendingFields("F", k) + "Content-Length: 0\r\n\r\n"));
       }},
      {"ResponseRepeatedName", 4000,
       [](size_t k) {
         return answer(okHead(repeated("X-Same: v\r\n", k) + "Content-Length: 0\r\n\r\n"));
       }},
      {"ResponseObsFold", 1500,
       [](size_t k) {
         // Continuation lines after a name that grows with them.
         return answer(okHead("X-" + std::string(4 * k, 'f') + ": v\r\n" +
                              repeated(" folded\r\n", k) + "Content-Length: 0\r\n\r\n"));
       }},
      {"ResponseConnectionNamingFields", 1500,
       [](size_t k) {
         return answer(okHead(descendingFields("F", k) + listFields("Connection", "F", k) +
                              "Content-Length: 0\r\n\r\n"));
       }},
      {"ResponseTrailerAnnouncingNames", 2500,
       [](size_t k) {
         return answer(chunkedAnswer(listFields("Trailer", "T", k), "1\r\na\r\n", ""));
       }},
      {"ResponseTrailersDescending",
       2500,
       [](size_t k) { return answer(chunkedAnswer("", "1\r\na\r\n", descendingFields("T", k))); },
       200,
       {},
       kMaxTrailerRowBytes},
      {"ResponseAnnouncedHeadFieldsTimesTrailerOnly",
       1500,
       [](size_t k) {
         // Half the names are head fields announced as trailers too; the other half arrive only
         // as trailers, each sorting before all of the first half.
         return answer(chunkedAnswer(descendingFields("H", k) + listFields("Trailer", "H", k),
                                     "1\r\na\r\n", descendingFields("A", k)));
       },
       200,
       {},
       kMaxTrailerRowBytes},
      {"ResponseChunkExtensions", 8000,
       [](size_t k) {
         return answer(chunkedAnswer("", repeated("1;name=value\r\nx\r\n", k), ""));
       }},
      {"ResponseOneByteChunks", 8000,
       [](size_t k) { return answer(chunkedAnswer("", repeated("1\r\nx\r\n", k), "")); }},
      {"ResponseInterim", 1000,
       [](size_t k) {
         return answer(
             repeated("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", k) +
             okHead("Content-Length: 0\r\n\r\n"));
       }},
      {"ResponseSetCookie", 2500,
       [](size_t k) {
         return answer(
             okHead(repeated("Set-Cookie: a=b; Path=/\r\n", k) + "Content-Length: 0\r\n\r\n"));
       }},
      {"ResponseTransferEncodingList", 4000,
       [](size_t k) {
         return answer(
             okHead("Transfer-Encoding: " + repeated("gzip, ", k + 1) + "chunked\r\n\r\n") +
             "0\r\n\r\n");
       },
       502},
      {"ResponseLongValue", 64 << 10,
       [](size_t k) {
         return answer(okHead("X-Long: " + std::string(k, 'v') + "\r\nContent-Length: 0\r\n\r\n"));
       }},
  };
  return table;
}

struct Launcher {
  explicit Launcher(const std::vector<std::string>& env = {}) {
    std::filesystem::create_symlink(kFixtures + "/scale_server", dir / "user-server");
    std::filesystem::create_directory(dir / "responses");
    // Freed memory stays with the process: large buffers would otherwise be mapped afresh and
    // faulted in page by page at every exchange, a cost per byte that only large sizes pay.
    std::vector<std::string> all{
        "PATH=/usr/bin:/bin",
        "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=268435456:glibc.malloc.trim_threshold="
        "1073741824"};
    all.insert(all.end(), env.begin(), env.end());
    run.emplace(dir, all);
  }
  TempDir dir;
  std::optional<LauncherRun> run;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

// Pins the calling thread, and so the launcher and user server it starts, to one of its CPUs
// for as long as it lives. Spread over several CPUs, an exchange's cost per byte grows with its
// size through wake-ups across CPUs and caches alone: linear rows then measured up to 180.
class OneCpu {
 public:
  OneCpu() {
    if (::sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) cpus.push_back(c);
    }
    if (cpus.empty()) return;
    // Rows run in processes of their own, side by side: each takes a CPU by its pid.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[static_cast<size_t>(::getpid()) % cpus.size()], &one);
    pinned_ = ::sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

class Scaling : public ::testing::TestWithParam<Row> {};

TEST_P(Scaling, CpuGrowsLinearly) {
  const Row& row = GetParam();
  OneCpu pin;
  Launcher l(row.env);
  const pid_t pid = l.run->pid();
  // Each size's exchange, its answer's bytes where the row has one.
  // The exchange at size k, with its answer's bytes on disk where the row has one.
  auto prepare = [&](size_t k) {
    Exchange e = row.make(k);
    if (!e.response.empty()) {
      std::string file = std::to_string(k);
      writeFile(l.dir / ("responses/" + file), e.response);
      e.request.replace(e.request.find("/r/") + 3, 0, file);
    }
    return e;
  };
  // The CPU of `times` exchanges, each on a connection of its own, divided by times. Every
  // exchange must come through whole with the answer expected; a time-out counts as failure.
  auto measure = [&](const Exchange& e, int times) -> double {
    double spent = 0;
    for (int t = 0; t < times; ++t) {
      int fd = l.run->connect();
      if (fd < 0) {
        ADD_FAILURE() << "no connection";
        return -1;
      }
      Client c(fd);
      double before = cpuSeconds(pid);
      Received r = exchange(fd, e.request, kodaru::testing::scaled(30s));
      spent += cpuSeconds(pid) - before;
      int finals = 0;
      int lastStatus = 0;
      for (const auto& m : r.responses) {
        if (m.status >= 200) {
          ++finals;
          lastStatus = m.status;
        }
      }
      if (!r.finished || !r.error.empty() || finals != e.finals || lastStatus != row.status) {
        ADD_FAILURE() << "request of " << e.request.size()
                      << " bytes: " << (r.finished ? "" : "no end of the answer in time; ")
                      << r.error << " " << finals << " final answers, the last " << lastStatus
                      << "; expected " << e.finals << " ending in " << row.status
                      << "; the launcher's standard error: " << readFile(l.dir / "launcher.err");
        return -1;
      }
    }
    return spent / times;
  };
  // n as given, or larger while an exchange at n costs next to nothing beyond the fixed cost
  // and 32n stays within the limits: at a few milliseconds noise weighs little, and the two
  // sizes are more alike in how their buffers sit in the caches. (A row whose cost is already
  // quadratic at n keeps it, so that 16n stays affordable.)
  std::vector<Exchange> exchanges{prepare(0)};
  double fixed = 1e9;
  for (int rep = 0; rep < 2; ++rep) fixed = std::min(fixed, measure(exchanges[0], kBatch));
  if (fixed < 0) return;
  size_t n = row.n;
  while (true) {
    double c = measure(prepare(n), 4);
    if (c < 0) return;
    if (c - fixed >= kEnoughAtN) break;
    Exchange larger = row.make(32 * n);
    if (larger.request.size() > kMaxRequestBytes || larger.response.size() > row.maxAnswer) {
      break;
    }
    n *= 2;
  }
  exchanges.push_back(prepare(n));
  exchanges.push_back(prepare(16 * n));
  // Warm up the allocator and the upstream pool with the largest exchange, so that no
  // measurement pays for memory the process takes for the first time.
  if (measure(exchanges[2], 1) < 0) return;
  // The fixed cost and the cost at n first, each over a batch of exchanges (so that the same
  // bytes pass as in one exchange at 16n and noise weighs as little there as here); then 16n
  // until the ratio is within bounds (more repeats could only lower it) or hopelessly past them.
  double cost[3] = {1e9, 1e9, 1e9};
  for (int rep = 0; rep < kRepeats; ++rep) {
    for (int i = 0; i < 2; ++i) {
      double c = measure(exchanges[i], kBatch);
      if (c < 0) return;
      cost[i] = std::min(cost[i], c);
    }
  }
  // Noise only ever adds CPU time: the large exchange is repeated, within a budget of effort
  // that a cheap one never exhausts, until its least cost is within bounds.
  double ratio = 0;
  double effort = 0;
  for (int rep = 0; rep < kLargeRepeats && (rep == 0 || effort < kLargeEffort); ++rep) {
    double c = measure(exchanges[2], 1);
    if (c < 0) return;
    effort += c;
    cost[2] = std::min(cost[2], c);
    ratio = (cost[2] - cost[0]) / std::max(cost[1] - cost[0], 1e-6);
    if (ratio <= kMaxRatio || ratio > kHopeless) break;
  }
  std::printf(
      "scaling %-46s n=%-6zu bytes %9zu / %9zu  cpu 0: %.4fs  n: %.4fs  16n: %.4fs  "
      "ratio %.1f\n",
      row.name, n, exchanges[1].request.size() + exchanges[1].response.size(),
      exchanges[2].request.size() + exchanges[2].response.size(), cost[0], cost[1], cost[2], ratio);
  EXPECT_LE(ratio, kMaxRatio) << "CPU at 16n against n (fixed cost taken off): " << cost[0]
                              << "s / " << cost[1] << "s / " << cost[2] << "s";
}

INSTANTIATE_TEST_SUITE_P(Dimensions, Scaling, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Tiny chunks cost a parse each, never a system call each: a body of 1-byte chunks costs about
// what a body of large chunks of the same size on the wire costs.
constexpr double kMaxTinyChunkCost = kSanitized ? 60 : 20;

TEST(ScalingChunks, OneByteChunksCostNearLargeChunks) {
  Launcher l;
  const pid_t pid = l.run->pid();
  constexpr size_t kChunks = 65536;  // 384 KiB on the wire
  const std::string tiny = repeated("1\r\nx\r\n", kChunks);
  const std::string large =
      repeated("4000\r\n" + std::string(0x4000, 'x') + "\r\n", tiny.size() / (0x4000 + 8));
  struct Side {
    const char* name;
    Exchange tiny, large, none;
  };
  auto respond = [&](const std::string& file, const std::string& chunks) {
    writeFile(l.dir / ("responses/" + file), chunkedAnswer("", chunks, ""));
    return get("/r/" + file, kClose);
  };
  Side sides[] = {
      {"request", chunkedPost(tiny, ""), chunkedPost(large, ""), chunkedPost("", "")},
      {"response", respond("tiny", tiny), respond("large", large), respond("none", "")},
  };
  for (const Side& side : sides) {
    auto measure = [&](const Exchange& e) {
      Client c(l.run->connect());
      double before = cpuSeconds(pid);
      Received r = exchange(c.fd(), e.request, kodaru::testing::scaled(30s));
      double spent = cpuSeconds(pid) - before;
      EXPECT_TRUE(r.finished && r.error.empty() && r.responses.size() == 1 &&
                  r.responses[0].status == 200)
          << side.name << ": " << r.error;
      return spent;
    };
    double cost[3] = {1e9, 1e9, 1e9};
    const Exchange* order[3] = {&side.none, &side.tiny, &side.large};
    measure(side.tiny);
    for (int rep = 0; rep < kRepeats; ++rep) {
      for (int i = 0; i < 3; ++i) cost[i] = std::min(cost[i], measure(*order[i]));
    }
    double ratio = (cost[1] - cost[0]) / std::max(cost[2] - cost[0], 1e-6);
    std::printf(
        "scaling chunks %-8s %zu one-byte chunks: %.4fs, large chunks of the same size: "
        "%.4fs, none: %.4fs; ratio %.1f\n",
        side.name, kChunks, cost[1], cost[2], cost[0], ratio);
    EXPECT_LE(ratio, kMaxTinyChunkCost) << side.name;
  }
}

TEST(ScalingMemory, LargeRequestHeadInFlight) {
  // About 1 MiB of head in 87,000 short fields: the launcher's peak resident memory grows by
  // what holding, parsing and forwarding it costs.
  Launcher l;
  const pid_t pid = l.run->pid();
  std::string fields;
  for (size_t i = 0; i < 87000; ++i) fields += name("F", i) + ":v\r\n";
  Exchange big = get("/", kClose + fields);
  ASSERT_LT(big.request.size(), size_t{1048576});
  {
    Client warm(l.run->connect());
    ASSERT_TRUE(
        exchange(warm.fd(), get("/", kClose).request, kodaru::testing::scaled(10s)).finished);
  }
  long before = statusKiB(pid, "VmHWM");
  Client c(l.run->connect());
  Received r = exchange(c.fd(), big.request, kodaru::testing::scaled(30s));
  ASSERT_TRUE(r.finished && r.error.empty()) << r.error;
  ASSERT_EQ(r.responses.size(), 1u);
  EXPECT_EQ(r.responses[0].status, 200);
  long after = statusKiB(pid, "VmHWM");
  std::printf(
      "scaling memory: a request head of %zu bytes in %d fields raised the launcher's "
      "peak resident memory by %.1f MiB (%ld KiB to %ld KiB)\n",
      big.request.size(), 87000, (after - before) / 1024.0, before, after);
  if (!kSanitized) {
    // Generous: a regression guard, not the goal of a few times the head's size.
    EXPECT_LT(after - before, 48 * 1024) << "KiB";
  }
}

}  // namespace
