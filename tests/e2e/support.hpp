// Shared pieces of the end-to-end tests: temporary directories, the fake host, a launcher run
// in a network namespace of its own, an HTTP client on raw sockets, and bounded runs of
// other programs (curl, python3, chromium), inside that namespace when they must reach it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/time_scale.hpp"

namespace e2e {

using namespace std::chrono_literals;

// Inline, so that constants of the test files built from these are initialised after them.
inline const std::string kLauncher = KODARU_LAUNCHER_PATH;
inline const std::string kFixtures = KODARU_FIXTURE_DIR;
inline const std::string kDemo = KODARU_DEMO_PATH;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

// A fake host: a listening Unix socket that records what the launcher writes.
class FakeHost {
 public:
  explicit FakeHost(const std::string& path);
  ~FakeHost();
  const std::string& path() const { return path_; }

  // Takes the launcher's connection, waiting at most a few seconds.
  bool accept();
  bool hasPendingConnection() const;
  void closeConnection();
  // The next frame without its zero byte, or nothing when none arrives within limit (or the
  // stream ends first).
  std::optional<std::string> nextFrame(
      std::chrono::milliseconds limit = kodaru::testing::scaled(10s));
  // Everything not yet taken as a frame, up to the end of stream (the launcher has exited).
  std::string received();

 private:
  bool readSome(std::chrono::milliseconds limit);  // false at the end of stream or time-out

  std::string path_;
  int fd_ = -1;
  int conn_ = -1;
  std::string buffer_;
};

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// A launcher started through netns_exec in dir with exactly env; extraFd, when set, is passed
// on open as fd 7. Standard output and error go to dir/launcher.out and dir/launcher.err.
class LauncherRun {
 public:
  LauncherRun(const TempDir& dir, const std::vector<std::string>& env,
              std::vector<std::string> args = {}, int extraFd = -1);
  // Kills the launcher and the user servers it started, if still running.
  ~LauncherRun();
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  pid_t pid() const { return pid_; }
  // A descriptor of the launcher's network namespace, waiting (bounded) until netns_exec has
  // moved into it; stays valid after the launcher has exited. -1 on failure.
  int netns();
  // A TCP connection to 127.0.0.1:port inside the namespace, retried until it is accepted or
  // limit has passed (the front port opens only after "server-started"). -1 on failure.
  int connect(int port = 3000, std::chrono::milliseconds limit = kodaru::testing::scaled(10s));
  // The prefix that runs a program inside the namespace: nsenter --net=... --
  std::vector<std::string> inNamespace();
  // Waits a bounded time for the launcher's end; a launcher still running then is killed.
  Outcome wait(std::chrono::milliseconds limit = kodaru::testing::scaled(20s));
  // Ends the launcher now (SIGKILL) and reaps it.
  void kill();

 private:
  std::vector<pid_t> children() const;

  const TempDir& dir_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int netns_ = -1;
};

// Runs argv with env (the test's own when empty) and waits at most limit; on time-out its
// whole process group is killed. Output is collected through files in dir.
Outcome runProgram(const TempDir& dir, const std::vector<std::string>& argv,
                   std::chrono::milliseconds limit, const std::vector<std::string>& env = {});

// One HTTP/1.1 response as it came off the wire.
struct Response {
  std::string statusLine;
  std::vector<std::string> headerLines;               // in wire order, without their CRLF
  std::string body;                                   // decoded from chunks when chunked
  bool complete = false;                              // the framing's end was reached
  std::string header(const std::string& name) const;  // first value, "" when absent
};

// A client connection on a raw socket; every read is bounded.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes);
  // Reads one response; headOnly for the answer to HEAD (no body whatever the framing).
  Response read(bool headOnly = false,
                std::chrono::milliseconds limit = kodaru::testing::scaled(10s));
  // Sends one request and reads its response.
  Response roundTrip(const std::string& request, bool headOnly = false);
  // Reads until delimiter is in the buffer and takes everything up to and including it.
  std::optional<std::string> readUntil(
      const std::string& delimiter, std::chrono::milliseconds limit = kodaru::testing::scaled(10s));
  // Takes exactly n bytes.
  std::optional<std::string> readExactly(
      size_t n, std::chrono::milliseconds limit = kodaru::testing::scaled(10s));
  // True when the peer closes within limit (buffered bytes are discarded).
  bool closedByPeer(std::chrono::milliseconds limit = kodaru::testing::scaled(10s));
  void close();

 private:
  bool fill(std::chrono::milliseconds limit);  // false at the end of stream or time-out

  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// A TCP connection to 127.0.0.1:port in the test's own namespace; -1 on failure.
int connectLoopback(int port);

// The demo server on a free port of the test's own namespace, ready to accept; killed at the
// end. Its output goes to files in dir.
class DemoServer {
 public:
  explicit DemoServer(const TempDir& dir);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The JSON text of an end frame.
std::string endFrame(const std::string& invocationIdJson, const std::string& requestId);

}  // namespace e2e
