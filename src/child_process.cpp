// Starting, watching and describing the child process.
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <unordered_set>

// This glibc's <sys/pidfd.h> lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace kodaru {

namespace asio = boost::asio;

WaitResult WaitResult::exited(int status) {
  WaitResult r;
  r.kind = status == 0 ? Kind::kSuccess : Kind::kExited;
  r.status = status;
  return r;
}

WaitResult WaitResult::signaled(int signal, bool coreDumped) {
  WaitResult r;
  r.kind = Kind::kSignaled;
  r.signal = signal;
  r.coreDumped = coreDumped;
  return r;
}

WaitResult WaitResult::waitFailed(std::string failure) {
  WaitResult r;
  r.kind = Kind::kWaitFailed;
  r.failure = std::move(failure);
  return r;
}

std::string_view signalName(int signal) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signal < 1 || signal >= static_cast<int>(std::size(kNames))) return {};
  return kNames[signal];
}

std::string WaitResult::text() const {
  switch (kind) {
    case Kind::kSuccess:
      return {};
    case Kind::kExited:
      return "exit status " + std::to_string(status);
    case Kind::kSignaled: {
      std::string_view name = signalName(signal);
      std::string out =
          name.empty() ? "signal " + std::to_string(signal) : "signal: " + std::string(name);
      if (coreDumped) out += " (core dumped)";
      return out;
    }
    case Kind::kWaitFailed:
      return failure;
  }
  return {};
}

std::vector<std::string> reduceEnvironment(const std::vector<std::string>& env) {
  // Walk backwards so that the first sighting of a name is its last entry.
  std::vector<const std::string*> kept;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view entry = *it;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == 0) {
      // "=C:=C:\dir"-style names start with "=": the name runs to the second "=".
      size_t second = entry.find('=', 1);
      eq = second == std::string_view::npos ? 0 : second;
    } else if (eq == std::string_view::npos) {
      kept.push_back(&*it);
      continue;
    }
    if (!seen.insert(entry.substr(0, eq)).second) continue;
    kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

std::vector<std::string> childEnvironment(int port) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.push_back("PORT=" + std::to_string(port));
  return reduceEnvironment(env);
}

Result<ChildProcess> spawnChild(const std::string& path, const std::vector<std::string>& env) {
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return Error::wrap("open /dev/null", Error::fromErrno(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull, STDIN_FILENO);
  // Ours are close-on-exec already; this also keeps back what the host left open to us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Ignored signals and blocked masks survive exec; the user's server starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(devNull);
  if (rc != 0) return Error::wrap("fork/exec " + path, Error::fromErrno(rc));

  // Nothing else reaps our children, so the pid cannot be reused before this.
  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Error::system("pidfd_open", err);
  }
  return ChildProcess{pid, pidfd};
}

namespace {

// The pidfd stays ours for the life of the process: watched here, never closed here.
class PidfdWatch {
 public:
  PidfdWatch(const asio::any_io_executor& ex, int pidfd, boost::system::error_code& ec) : sd_(ex) {
    sd_.assign(pidfd, ec);
  }
  ~PidfdWatch() {
    if (sd_.is_open()) sd_.release();
  }
  asio::posix::stream_descriptor& get() { return sd_; }

 private:
  asio::posix::stream_descriptor sd_;
};

WaitResult fromSiginfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return WaitResult::exited(info.si_status);
    case CLD_KILLED:
      return WaitResult::signaled(info.si_status, false);
    case CLD_DUMPED:
      return WaitResult::signaled(info.si_status, true);
    default:
      return WaitResult::waitFailed("wait: unexpected child state " + std::to_string(info.si_code));
  }
}

}  // namespace

asio::awaitable<WaitResult> waitChild(ChildProcess child) {
  boost::system::error_code ec;
  PidfdWatch watch(co_await asio::this_coro::executor, child.pidfd, ec);
  if (ec) co_return WaitResult::waitFailed(Error::system("wait", ec.value()).text());
  while (true) {
    // The pidfd turns readable once the child has ended; reaping never blocks the loop.
    std::tie(ec) = co_await watch.get().async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return WaitResult::waitFailed(Error::system("wait", ec.value()).text());
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && errno == EAGAIN) continue;
    if (rc < 0) co_return WaitResult::waitFailed(Error::system("wait", errno).text());
    if (info.si_pid == 0) continue;  // woken early: not ended yet
    co_return fromSiginfo(info);
  }
}

void killChild(const ChildProcess& child) {
  ::pidfd_send_signal(child.pidfd, SIGKILL, nullptr, 0);
}

}  // namespace kodaru
