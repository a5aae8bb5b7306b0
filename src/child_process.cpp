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
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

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

std::vector<size_t> keptEnvironmentEntries(const std::vector<std::string_view>& env) {
  // Each named entry with its name, sorted by name then position: the last of each run of
  // equal names is the one that stays. No set of names is built, so nothing is copied.
  struct Named {
    std::string_view name;
    size_t index;
  };
  std::vector<Named> named;
  named.reserve(env.size());
  std::vector<char> keep(env.size(), 0);
  for (size_t i = 0; i < env.size(); ++i) {
    std::string_view entry = env[i];
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == 0) {
      // "=C:=C:\dir"-style names start with "=": the name runs to the second "=".
      size_t second = entry.find('=', 1);
      eq = second == std::string_view::npos ? 0 : second;
    } else if (eq == std::string_view::npos) {
      keep[i] = 1;
      continue;
    }
    named.push_back({entry.substr(0, eq), i});
  }
  std::sort(named.begin(), named.end(), [](const Named& x, const Named& y) {
    return x.name != y.name ? x.name < y.name : x.index < y.index;
  });
  for (size_t k = 0; k < named.size(); ++k) {
    if (k + 1 == named.size() || named[k + 1].name != named[k].name) keep[named[k].index] = 1;
  }
  std::vector<size_t> out;
  out.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (keep[i]) out.push_back(i);
  }
  return out;
}

std::vector<std::string> reduceEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string_view> views(env.begin(), env.end());
  std::vector<std::string> out;
  for (size_t i : keptEnvironmentEntries(views)) out.push_back(env[i]);
  return out;
}

ChildEnvironment childEnvironment(int port) {
  ChildEnvironment out;
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  (void)ec;  // an int always fits
  const size_t len = static_cast<size_t>(end - digits);
  out.portEntry = std::make_unique<char[]>(5 + len + 1);
  std::memcpy(out.portEntry.get(), "PORT=", 5);
  std::memcpy(out.portEntry.get() + 5, digits, len);
  out.portEntry[5 + len] = '\0';

  std::vector<std::string_view> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.emplace_back(out.portEntry.get());
  std::vector<size_t> kept = keptEnvironmentEntries(env);
  out.envp.reserve(kept.size() + 1);
  // Every view was made from a whole null-terminated entry, so its data() is that entry.
  for (size_t i : kept) out.envp.push_back(env[i].data());
  out.envp.push_back(nullptr);
  return out;
}

Result<ChildProcess> spawnChild(const std::string& path, const std::vector<std::string>& env) {
  ChildEnvironment e;
  e.envp.reserve(env.size() + 1);
  for (const std::string& entry : env) e.envp.push_back(entry.c_str());
  e.envp.push_back(nullptr);
  return spawnChild(path, e);
}

Result<ChildProcess> spawnChild(const std::string& path, const ChildEnvironment& env) {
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

  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  pid_t pid = -1;
  // posix_spawn does not write through envp; its signature predates const.
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv,
                       const_cast<char* const*>(env.envp.data()));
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
