// The user's server as a child process: its environment, its start by posix_spawn, the wait
// for its end through a pidfd, and the texts of how it ended.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kodaru {

// How the child ended, as the wait reports it. Success is a normal exit with status 0.
struct WaitResult {
  enum class Kind { kSuccess, kExited, kSignaled, kWaitFailed };
  Kind kind = Kind::kSuccess;
  int status = 0;           // kExited: 1 to 255
  int signal = 0;           // kSignaled
  bool coreDumped = false;  // kSignaled
  std::string failure;      // kWaitFailed: the failed wait's own text

  static WaitResult exited(int status);
  static WaitResult signaled(int signal, bool coreDumped);
  static WaitResult waitFailed(std::string failure);

  bool ok() const { return kind == Kind::kSuccess; }
  // "exit status 3", "signal: killed (core dumped)", "signal 42", or the wait's failure.
  std::string text() const;
};

// The text after "signal: " for Linux signals 1 to 31; empty for others.
std::string_view signalName(int signal);

// Of all entries with the same name only the last survives, in its own place; entries without
// "=" pass unchanged, empty entries are dropped. The name ends at the first "=", or for an
// entry that starts with "=", at the second.
std::vector<std::string> reduceEnvironment(const std::vector<std::string>& env);

// Which of env's entries reduceEnvironment keeps, as positions in ascending order.
std::vector<size_t> keptEnvironmentEntries(const std::vector<std::string_view>& env);

// The environment a child gets: pointers to the kept entries, null-terminated. The entries are
// the launcher's own, which nothing changes while it runs, and the PORT entry held here (on
// the heap, so that it stays put when this moves).
struct ChildEnvironment {
  std::unique_ptr<char[]> portEntry;
  std::vector<const char*> envp;
};

// The launcher's environment in order, with "PORT=<port>" as the last entry, reduced; made
// without copying the entries, since it comes before the start of the user's server.
ChildEnvironment childEnvironment(int port);

struct ChildProcess {
  pid_t pid = -1;
  int pidfd = -1;  // close-on-exec; kept for the life of the process
};

// Starts path (used as given, never searched) with only itself as argument and the given
// environment. Standard input is /dev/null; standard output and error are ours; no other
// descriptor reaches the child; signals start with default actions and an empty mask.
// A refused start reads "fork/exec <path>: <system error>".
Result<ChildProcess> spawnChild(const std::string& path, const std::vector<std::string>& env);
Result<ChildProcess> spawnChild(const std::string& path, const ChildEnvironment& env);

// Waits on the current io_context for the child's end and reaps it.
boost::asio::awaitable<WaitResult> waitChild(ChildProcess child);

// Sends SIGKILL; the result is of no interest to the caller.
void killChild(const ChildProcess& child);

}  // namespace kodaru
