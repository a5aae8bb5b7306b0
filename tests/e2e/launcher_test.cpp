// The launcher binary end to end: each run in a fresh temporary working directory, inside a
// network namespace of its own, with fixture user servers and a fake host on a Unix socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <sys/pidfd.h>
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLauncher = KODARU_LAUNCHER_PATH;
const std::string kFixtures = KODARU_FIXTURE_DIR;
const std::string kUserServer = kFixtures + "/user_server";

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kodaru-e2e-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fake host: a listening Unix socket in the test's directory that records what arrives.
class FakeHost {
 public:
  explicit FakeHost(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~FakeHost() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

  // Takes the launcher's connection, waiting at most a few seconds.
  bool accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  bool hasPendingConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  void closeConnection() {
    ::close(conn_);
    conn_ = -1;
  }
  // Everything the launcher wrote, up to the end of stream (the launcher has exited).
  std::string received() {
    if (conn_ < 0 && !accept()) return "<no connection>";
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return out + "<no end of stream>";
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  int conn_ = -1;
};

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// A launcher started in dir with exactly env; extraFd, when set, is passed on open as fd 7.
class LauncherRun {
 public:
  LauncherRun(const TempDir& dir, const std::vector<std::string>& env,
              std::vector<std::string> args = {}, int extraFd = -1)
      : dir_(dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "launcher.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "launcher.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, 7);
    std::string helper = kFixtures + "/netns_exec";
    std::vector<char*> argv{const_cast<char*>(helper.c_str()),
                            const_cast<char*>(kLauncher.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, helper.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    pidfd_ = rc == 0 ? pidfd_open(pid_, 0) : -1;
  }
  ~LauncherRun() {
    if (pidfd_ >= 0) {
      pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
      siginfo_t info;
      waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
      ::close(pidfd_);
    }
  }

  // Waits a bounded time for the launcher's end; a launcher still running then is killed.
  Outcome wait(std::chrono::milliseconds limit = 20s) {
    Outcome o;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      ADD_FAILURE() << "launcher still running after " << limit.count() << "ms";
      pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
    }
    siginfo_t info{};
    waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
    ::close(pidfd_);
    pidfd_ = -1;
    if (info.si_code == CLD_EXITED) {
      o.status = info.si_status;
    } else {
      o.signal = info.si_status;
    }
    o.out = readFile(dir_ / "launcher.out");
    o.err = readFile(dir_ / "launcher.err");
    return o;
  }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

std::string fatalFrame(int code, const std::string& message) {
  return R"({"type":"unrecoverable-error","payload":{"exitCode":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("}})" + std::string("\0", 1);
}

const std::string kExpected = "Expected a long-running server process, but the user server ";

// ---- Start-up failures and later exits ----

struct FailureCase {
  const char* name;
  std::function<void(const TempDir&)> setUp;
  const char* mode;  // FIXTURE_MODE
  std::string line;
  int code;    // sent to the host
  int status;  // the launcher's exit status
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

void linkFixture(const TempDir& dir) {
  fs::create_symlink(kUserServer, dir / "user-server");
}

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, LineFrameAndStatus) {
  const FailureCase& c = GetParam();
  TempDir dir;
  c.setUp(dir);
  FakeHost host(dir / "host.sock");
  LauncherRun run(dir, {"PATH=/usr/bin:/bin", std::string("FIXTURE_MODE=") + c.mode,
                        "KODARU_IPC_PATH=" + host.path()});
  Outcome o = run.wait();
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, c.status);
  std::string err = o.err;
  // The serving fixture's own line comes first on the shared stream.
  const std::string childLine = "user-server stderr\n";
  if (err.rfind(childLine, 0) == 0) err.erase(0, childLine.size());
  EXPECT_EQ(err, c.line + "\n");
  EXPECT_EQ(host.received(), fatalFrame(c.code, c.line));
}

const FailureCase kFailures[] = {
    {"Missing", [](const TempDir&) {}, "exit:0", "User server binary not found: ./user-server", 1,
     1},
    {"DanglingSymlink",
     [](const TempDir& d) { fs::create_symlink(d / "nowhere", d / "user-server"); }, "exit:0",
     "User server binary not found: ./user-server", 1, 1},
    {"Directory", [](const TempDir& d) { fs::create_directory(d / "user-server"); }, "exit:0",
     "Failed to start user server: fork/exec ./user-server: permission denied", 1, 1},
    {"NotExecutable",
     [](const TempDir& d) {
       fs::copy_file(kUserServer, d / "user-server");
       fs::permissions(d / "user-server", fs::perms::owner_read | fs::perms::owner_write);
     },
     "exit:0", "Failed to start user server: fork/exec ./user-server: permission denied", 1, 1},
    {"ExitsZeroDuringStartup", linkFixture, "exit:0",
     kExpected + "exited during startup with exit code 0", 0, 1},
    {"ExitsThreeDuringStartup", linkFixture, "exit:3",
     kExpected + "exited during startup: exit status 3", 3, 3},
    {"ExitsAfterStartup", linkFixture, "serve-exit:5",
     kExpected + "exited unexpectedly: exit status 5", 5, 5},
    {"KilledAfterStartup", linkFixture, "serve-kill",
     kExpected + "exited unexpectedly: signal: killed", 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Launcher, Failure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What the child is given ----

std::vector<std::string> reportValues(const std::string& report, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

TEST(Launcher, ChildGetsReducedEnvironmentNullStdinOurStreamsAndNoOtherDescriptor) {
  TempDir dir;
  linkFixture(dir);
  FakeHost host(dir / "host.sock");
  // An inherited descriptor without close-on-exec must not reach the child, and neither must
  // an ignored or a blocked signal (both survive exec).
  int leak = ::open("/dev/null", O_RDONLY);
  std::string ipc = "KODARU_IPC_PATH=" + host.path();
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  auto oldUsr1 = ::signal(SIGUSR1, SIG_IGN);
  LauncherRun run(dir,
                  {"PATH=/usr/bin:/bin", "PORT=1", "A=1", "FIXTURE_MODE=serve-exit:7", "PORT=2",
                   "port=lower", "NOEQ", "=C:=C:\\x", "", ipc, "B=2"},
                  {"--ignored", "argument"}, leak);
  ::signal(SIGUSR1, oldUsr1);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::close(leak);
  Outcome o = run.wait();
  EXPECT_EQ(o.status, 7);
  EXPECT_EQ(o.out, "user-server stdout\n");
  EXPECT_EQ(o.err, "user-server stderr\n" + kExpected + "exited unexpectedly: exit status 7\n");

  std::string report = readFile(dir / "child-report");
  EXPECT_EQ(reportValues(report, "fds"), std::vector<std::string>{"0,1,2"});
  EXPECT_EQ(reportValues(report, "stdin"), std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(reportValues(report, "stdin-read"), std::vector<std::string>{"0"});
  // Standard signals only: glibc's posix_spawn itself leaves its two internal real-time
  // signals (32 and 33) ignored in every child, and no attribute can reset them.
  auto standardSignals = [&](const char* key) {
    std::vector<std::string> v = reportValues(report, key);
    return v.size() == 1 ? std::stoull(v[0], nullptr, 16) & 0x7fffffffULL : ~0ULL;
  };
  EXPECT_EQ(standardSignals("SigIgn"), 0u);
  EXPECT_EQ(standardSignals("SigBlk"), 0u);
  std::vector<std::string> env = reportValues(report, "env");
  ASSERT_FALSE(env.empty());
  std::string port = env.back();
  ASSERT_EQ(port.rfind("PORT=", 0), 0u);
  int portNumber = std::atoi(port.c_str() + 5);
  EXPECT_GT(portNumber, 2);
  env.pop_back();
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "A=1", "FIXTURE_MODE=serve-exit:7",
                                           "port=lower", "NOEQ", "=C:=C:\\x", ipc, "B=2"}));
}

// ---- The host channel's settings ----

TEST(Launcher, NoHostChannelNoWarningNoFrames) {
  TempDir dir;
  linkFixture(dir);
  FakeHost host(dir / "host.sock");  // present, but not named to the launcher
  LauncherRun run(dir, {"PATH=/usr/bin:/bin", "FIXTURE_MODE=exit:3"});
  Outcome o = run.wait();
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, kExpected + "exited during startup: exit status 3\n");
  EXPECT_FALSE(host.hasPendingConnection());
}

TEST(Launcher, IpcPathOfASpaceWarnsAndGoesOn) {
  TempDir dir;
  linkFixture(dir);
  LauncherRun run(dir, {"PATH=/usr/bin:/bin", "FIXTURE_MODE=exit:3", "KODARU_IPC_PATH= "});
  Outcome o = run.wait();
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err,
            "Warning: failed to connect to IPC socket: dial unix  : connect: no such file or "
            "directory\n" +
                kExpected + "exited during startup: exit status 3\n");
}

TEST(Launcher, HostGoneBeforeFatalStillExitsWithTheChildStatus) {
  TempDir dir;
  linkFixture(dir);
  ASSERT_EQ(::mkfifo((dir / "gate").c_str(), 0600), 0);
  // Held open for writing, so the child's open returns at once and its read waits for us.
  int gate = ::open((dir / "gate").c_str(), O_RDWR | O_CLOEXEC);
  FakeHost host(dir / "host.sock");
  LauncherRun run(
      dir, {"PATH=/usr/bin:/bin", "FIXTURE_MODE=gate-exit:4", "KODARU_IPC_PATH=" + host.path()});
  ASSERT_TRUE(host.accept());
  host.closeConnection();
  ASSERT_EQ(::write(gate, "x", 1), 1);  // now let the child exit
  Outcome o = run.wait();
  ::close(gate);
  EXPECT_EQ(o.signal, 0) << "killed by a signal";
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.err, kExpected + "exited during startup: exit status 4\n");
}

}  // namespace
