// Shared pieces of the end-to-end tests; see support.hpp.
#include "e2e/support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "utils.hpp"

extern "C" {
#include <sys/pidfd.h>
}

// Runs the processes that the end-to-end tests talk to and plays the parties around them: a
// launcher in a network namespace of its own, a demo server, one-off programs, a host on a Unix
// socket and a blocking HTTP client. Children started here write their output to files in a test's
// temporary directory; for a launcher or a one-off program these are read back into an Outcome
// once it has ended. Launcher and programs are awaited through pidfds, which poll like any other
// descriptor, so waits on processes and on sockets share one helper. A client socket for the
// launcher is created inside its namespace and then used from the test's own.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

// The result is 1 on a hang-up or an error too, because poll reports these unasked; callers learn
// of an end of stream from the read that follows.
int pollFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Waits for a process through its pidfd; false when it is still running after limit.
bool waitPidfd(int pidfd, std::chrono::milliseconds limit, siginfo_t& info) {
  // A pidfd turns readable when its process exits. The waitid below then reaps the process, so
  // this can succeed only once for each child.
  if (pollFor(pidfd, POLLIN, limit) != 1) return false;
  info = {};
  return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == 0;
}

void fillOutcome(const siginfo_t& info, Outcome& o) {
  // For a normal exit si_status is the exit code, otherwise the number of the signal that ended
  // the process, so only one of the two fields is set.
  if (info.si_code == CLD_EXITED) {
    o.status = info.si_status;
  } else {
    o.signal = info.si_status;
  }
}

// The pointers borrow the strings of v, which must outlive the result and stay unchanged; the
// closing null is the end mark posix_spawn needs.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Processes in the same network namespace see the same inode here. 0 means the path cannot be
// read, which netns() takes as the process being gone.
ino_t netnsInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/kodaru-e2e-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (!made) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = made ? made : "/nonexistent";
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures without throwing filesystem errors, which must
  // not leave a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// ---- FakeHost ----

FakeHost::FakeHost(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd_, 4), 0);
}

FakeHost::~FakeHost() {
  if (conn_ >= 0) ::close(conn_);
  ::close(fd_);
}

bool FakeHost::accept() {
  if (pollFor(fd_, POLLIN, kodaru::testing::scaled(10s)) != 1) return false;
  conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

// A listening socket is readable while a connection is queued; a poll with no wait looks at that
// without accepting it.
bool FakeHost::hasPendingConnection() const {
  return pollFor(fd_, POLLIN, 0ms) == 1;
}

void FakeHost::closeConnection() {
  ::close(conn_);
  conn_ = -1;
}

// False stands for a time-out, an end of stream and a read error alike.
bool FakeHost::readSome(std::chrono::milliseconds limit) {
  if (pollFor(conn_, POLLIN, limit) != 1) return false;
  char buf[4096];
  ssize_t n = ::read(conn_, buf, sizeof buf);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// Frames end with a zero byte. One read may bring part of a frame or several, so whatever follows
// the zero stays in buffer_ for the next call: from "{a}\0{b" this returns "{a}" and keeps "{b".
// The limit covers all the reads together, but not the wait for a first connection, which has its
// own in accept().
std::optional<std::string> FakeHost::nextFrame(std::chrono::milliseconds limit) {
  if (conn_ < 0 && !accept()) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t zero;
  while ((zero = buffer_.find('\0')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(left)) return std::nullopt;
  }
  std::string frame = buffer_.substr(0, zero);
  buffer_.erase(0, zero + 1);
  return frame;
}

// Collects everything up to the peer's close, starting with bytes nextFrame left over. The time
// limit applies to each wait, and the bracketed markers make a missing connection or close visible
// in a comparison of the text.
std::string FakeHost::received() {
  if (conn_ < 0 && !accept()) return "<no connection>";
  while (true) {
    if (pollFor(conn_, POLLIN, kodaru::testing::scaled(10s)) != 1)
      return buffer_ + "<no end of stream>";
    char buf[4096];
    ssize_t n = ::read(conn_, buf, sizeof buf);
    if (n <= 0) break;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  std::string out;
  out.swap(buffer_);
  return out;
}

// ---- LauncherRun ----

LauncherRun::LauncherRun(const TempDir& dir, const std::vector<std::string>& env,
                         std::vector<std::string> args, int extraFd)
    : dir_(dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "launcher.out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "launcher.err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child finds the descriptor at number 7; a duplicate made this way stays open across exec
  // even if the original is close-on-exec.
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, 7);
  std::vector<std::string> argv{kFixtures + "/netns_exec", kLauncher};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargv = cStrings(argv);
  auto cenv = cStrings(env);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  // Without a pidfd, kill() and so the destructor have nothing to do after a failed start.
  pidfd_ = rc == 0 ? pidfd_open(pid_, 0) : -1;
}

LauncherRun::~LauncherRun() {
  kill();
  if (netns_ >= 0) ::close(netns_);
}

// Finds direct children only, by the PPid line of each process in /proc. Entries such as "self"
// turn into 0 and are skipped, and a process that vanishes meanwhile yields no line to match.
std::vector<pid_t> LauncherRun::children() const {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    pid_t child = static_cast<pid_t>(std::atoi(e->d_name));
    if (child <= 0) continue;
    std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::atoi(line.c_str() + 5) == pid_) out.push_back(child);
        break;
      }
    }
  }
  ::closedir(proc);
  return out;
}

void LauncherRun::kill() {
  if (pidfd_ < 0) return;
  // The user's server outlives a killed launcher, so it is found first; it dies second, so
  // that the launcher never sees it go and reports nothing to the host.
  std::vector<pid_t> userServers = children();
  // Unlike a pid, the pidfd cannot come to mean another process, and the waitid below returns only
  // once the launcher is dead, before its servers are killed.
  pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
  siginfo_t info;
  ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
  ::close(pidfd_);
  // Marks the launcher as reaped, so that a later kill(), the destructor's included, does nothing.
  pidfd_ = -1;
  for (pid_t child : userServers) ::kill(child, SIGKILL);
}

// Opened on first use and then kept: the descriptor holds the namespace itself, whatever becomes
// of the process.
int LauncherRun::netns() {
  if (netns_ >= 0) return netns_;
  std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
  ino_t own = netnsInode("/proc/self/ns/net");
  auto deadline = std::chrono::steady_clock::now() + kodaru::testing::scaled(10s);
  // netns_exec unshares right after the spawn; until then the process shares ours.
  while (std::chrono::steady_clock::now() < deadline) {
    ino_t theirs = netnsInode(path);
    if (theirs == 0) break;  // already gone
    if (theirs != own) {
      netns_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(netns_, 0) << "no network namespace of its own for the launcher";
  return netns_;
}

int LauncherRun::connect(int port, std::chrono::milliseconds limit) {
  int ns = netns();
  if (ns < 0) return -1;
  // setns moves the calling thread alone, so the way back is taken from this thread's entry, not
  // from the process's.
  int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    // A socket belongs to the namespace its creator was in when it was made.
    if (::setns(ns, CLONE_NEWNET) != 0) break;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setns(own, CLONE_NEWNET);
    // By now the thread is back in its own namespace; the connect below still reaches the
    // launcher's loopback through the socket.
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(5ms);  // nothing to wait on: the port opens when it opens
  }
  ::close(own);
  EXPECT_GE(fd, 0) << "nothing accepted on 127.0.0.1:" << port << " in the launcher's namespace";
  return fd;
}

// Gives the words to put before a program's own arguments. The call to netns() is there for its
// wait, since before the unshare the path would name the test's namespace; the path goes by pid,
// so the launcher must still exist when the command runs.
std::vector<std::string> LauncherRun::inNamespace() {
  netns();
  return {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net", "--"};
}

// On an exit in time the pidfd is closed and cleared, which leaves the destructor nothing to kill.
// The output files are read last in both cases, when the launcher can no longer write to them.
Outcome LauncherRun::wait(std::chrono::milliseconds limit) {
  Outcome o;
  siginfo_t info{};
  if (pidfd_ >= 0 && waitPidfd(pidfd_, limit, info)) {
    ::close(pidfd_);
    pidfd_ = -1;
    fillOutcome(info, o);
  } else {
    ADD_FAILURE() << "launcher still running after " << limit.count() << "ms";
    o.timedOut = true;
    kill();
  }
  o.out = readFile(dir_ / "launcher.out");
  o.err = readFile(dir_ / "launcher.err");
  return o;
}

// ---- Other programs ----

Outcome runProgram(const TempDir& dir, const std::vector<std::string>& argv,
                   std::chrono::milliseconds limit, const std::vector<std::string>& env) {
  // Numbers the output files (program1.out, program1.err, then program2.out and so on), so that
  // several runs in one directory keep theirs apart.
  static int counter = 0;
  std::string base = dir / ("program" + std::to_string(++counter));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, so a time-out ends all of it
  auto cargv = cStrings(argv);
  auto cenv = cStrings(env);
  pid_t pid;
  // An empty env means that the program inherits this process's environment, not that it gets
  // none.
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(),
                       env.empty() ? environ : cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  Outcome o;
  if (rc != 0) {
    o.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return o;
  }
  int pidfd = pidfd_open(pid, 0);
  siginfo_t info{};
  if (!waitPidfd(pidfd, limit, info)) {
    // The negative pid addresses the whole group. The wait after it fills info with the kill, so a
    // timed-out outcome carries SIGKILL as its signal as well.
    o.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  }
  ::kill(-pid, SIGKILL);  // helpers it left behind (a browser's renderers), if any
  ::close(pidfd);
  fillOutcome(info, o);
  o.out = readFile(base + ".out");
  o.err = readFile(base + ".err");
  return o;
}

// ---- Client ----

std::string Response::header(const std::string& name) const {
  // The first matching line wins, in any letter case. For "Content-Length: 12" the colon must
  // stand at 14, the length of the name, and "12" is returned. An absent field and an empty one
  // both give "".
  for (const auto& line : headerLines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (::strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "";
}

Client::~Client() {
  close();
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the peer into a false result instead of a SIGPIPE that would end the test process.
bool Client::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// False means no new bytes; eof_ tells why. It is set on a close or a read error but not on a
// time-out, and closedByPeer() and read() rely on that difference.
bool Client::fill(std::chrono::milliseconds limit) {
  if (eof_ || fd_ < 0 || pollFor(fd_, POLLIN, limit) != 1) return false;
  char buf[65536];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

// The result includes the delimiter, and bytes after it stay buffered for the next read. The limit
// applies to each wait for more bytes, not to the call as a whole; on failure the buffer is left
// as it is.
std::optional<std::string> Client::readUntil(const std::string& delimiter,
                                             std::chrono::milliseconds limit) {
  size_t at;
  while ((at = buffer_.find(delimiter)) == std::string::npos) {
    if (!fill(limit)) return std::nullopt;
  }
  std::string out = buffer_.substr(0, at + delimiter.size());
  buffer_.erase(0, at + delimiter.size());
  return out;
}

std::optional<std::string> Client::readExactly(size_t n, std::chrono::milliseconds limit) {
  while (buffer_.size() < n) {
    if (!fill(limit)) return std::nullopt;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

// Discards whatever still arrives, and what was buffered before, until the close. A fill that
// fails without eof_ has timed out.
bool Client::closedByPeer(std::chrono::milliseconds limit) {
  while (!eof_) {
    buffer_.clear();
    if (!fill(limit) && !eof_) return false;
  }
  return true;
}

// Reads one response and leaves later ones in the buffer, except where the body runs to the close.
// The body's end is decided in order: no body by status or headOnly, then chunked, then
// Content-Length, then the close. complete is set only when that end was reached, so a partial
// response can still be inspected.
Response Client::read(bool headOnly, std::chrono::milliseconds limit) {
  Response r;
  std::optional<std::string> head = readUntil("\r\n\r\n", limit);
  if (!head) return r;
  std::istringstream lines(head->substr(0, head->size() - 4));
  std::string line;
  std::getline(lines, line);
  // The blank line's four bytes were cut off above, so the last line has no carriage return left;
  // with no fields at all, that is the status line.
  r.statusLine = line.substr(0, line.size() - (line.ends_with('\r') ? 1 : 0));
  while (std::getline(lines, line)) {
    if (line.ends_with('\r')) line.pop_back();
    r.headerLines.push_back(line);
  }
  // The code starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  int status = std::atoi(r.statusLine.c_str() + 9);
  // An interim answer such as 103 is returned as a response of its own; the final one takes
  // another call.
  if (headOnly || status == 204 || status == 304 || (status >= 100 && status < 200)) {
    r.complete = true;
    return r;
  }
  if (r.header("Transfer-Encoding") == "chunked") {
    while (true) {
      std::optional<std::string> sizeLine = readUntil("\r\n", limit);
      if (!sizeLine) return r;
      // Parsing stops at the first character that is not a hex digit, so "1a;x=y" gives 26 and
      // extensions are ignored.
      size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        r.complete = readUntil("\r\n", limit).has_value();  // no trailers expected here
        return r;
      }
      // The two extra bytes are the line break that closes each chunk; they are consumed but kept
      // out of the body.
      std::optional<std::string> data = readExactly(size + 2, limit);
      if (!data) return r;
      r.body += data->substr(0, size);
    }
  }
  std::string length = r.header("Content-Length");
  if (!length.empty()) {
    std::optional<std::string> body = readExactly(std::stoul(length), limit);
    if (body) {
      r.body = *body;
      r.complete = true;
    }
    return r;
  }
  // With neither framing field the body lasts until the peer closes, so a time-out here leaves the
  // response incomplete.
  while (fill(limit)) {
  }
  r.body.swap(buffer_);
  r.complete = eof_;
  return r;
}

// A failed send gives the same empty response as a read that finds no head.
Response Client::roundTrip(const std::string& request, bool headOnly) {
  if (!send(request)) return {};
  return read(headOnly);
}

// Makes a single attempt in the test's own namespace and reports a refusal as -1 without failing
// the test, unlike LauncherRun::connect.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

DemoServer::DemoServer(const TempDir& dir) {
  kodaru::Result<int> port = kodaru::findFreePort();
  if (!port.ok()) {
    ADD_FAILURE() << "no free port: " << port.error().text();
    return;
  }
  port_ = *port;
  std::string portEnv = "PORT=" + std::to_string(port_);
  std::vector<std::string> argv{kDemo};
  auto cargv = cStrings(argv);
  // PORT is the server's whole environment; nothing is inherited from the test.
  char* envp[] = {portEnv.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "demo.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "demo.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  int rc = posix_spawn(&pid_, kDemo.c_str(), &fa, nullptr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start the demo server: " << std::strerror(rc);
    pid_ = -1;
    return;
  }
  boost::asio::io_context io;
  auto ready = boost::asio::co_spawn(io, kodaru::waitForServer(port_, kodaru::testing::scaled(10s)),
                                     boost::asio::use_future);
  // Runs the coroutine on this thread and returns when it has finished, so the get() below does
  // not block.
  io.run();
  kodaru::Error err = ready.get();
  if (err) ADD_FAILURE() << "demo server not ready: " << err.text();
}

DemoServer::~DemoServer() {
  // Also guards the kill: a pid of 0 or -1 would address a group of processes or every one the
  // test may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string DemoServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Both arguments are pasted in as they are and must already be JSON, quotes included: "a" and "b"
// with their quotes give {"invocationId":"a","requestId":"b"} as the context. There is no closing
// zero byte, which matches what nextFrame() returns.
std::string endFrame(const std::string& invocationIdJson, const std::string& requestId) {
  return R"({"type":"end","payload":{"context":{"invocationId":)" + invocationIdJson +
         R"(,"requestId":)" + requestId + "}}}";
}

}  // namespace e2e
