// The launcher binary end to end, supervision side: start-up failures, later exits of the user
// server, what the child is given, and the host channel's settings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

const std::string kUserServer = kFixtures + "/user_server";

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
  std::string frames = host.received();
  // A user server that exits after start-up may or may not leave the front service time to
  // announce itself first.
  const std::string started = R"({"type":"server-started",)";
  if (frames.rfind(started, 0) == 0) frames.erase(0, frames.find('\0') + 1);
  EXPECT_EQ(frames, fatalFrame(c.code, c.line));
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
    {"KilledDuringStartup",
     [](const TempDir& d) {
       std::ofstream(d / "user-server") << "#!/bin/sh\nkill -KILL $$\n";
       fs::permissions(d / "user-server", fs::perms::owner_all);
     },
     "exit:0", kExpected + "exited during startup: signal: killed", 1, 1},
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
