// The launcher: start-up in its fixed order, the race between the user server's exit and its
// readiness, the watch that turns any later exit into fatal, and fatal itself.
#include "proxy.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>

#include "base/log.hpp"
#include "host_channel.hpp"
#include "http/server.hpp"
#include "utils.hpp"

namespace kodaru {

namespace asio = boost::asio;

std::chrono::steady_clock::time_point startTime;
std::string serviceRoutePrefix;

int childExitCode(const WaitResult& result) {
  switch (result.kind) {
    case WaitResult::Kind::kSuccess:
      return 0;
    case WaitResult::Kind::kExited:
      return result.status;
    case WaitResult::Kind::kSignaled:
    case WaitResult::Kind::kWaitFailed:
      return 1;
  }
  return 1;
}

std::string childExitMessage(const WaitResult& result, std::string_view what) {
  std::string text = "Expected a long-running server process, but the user server ";
  text += what;
  if (result.ok()) return text + " with exit code 0";
  return text + ": " + result.text();
}

void fatal(int code, std::string_view message) {
  writeStderrLine(message);
  UnrecoverableErrorMessage m;
  m.Payload.ExitCode = code;
  m.Payload.Message = std::string(message);
  // The lock stays taken, so this is the host's last frame: a request finishing on another
  // thread meanwhile cannot send its end after it.
  (void)sendFinalIPCMessage(m);  // nothing more to do if the host is gone
  // No clean-up: other threads are still running and must not see destructors run.
  ::_exit(code >= 1 && code <= 255 ? code : 1);
}

namespace {

constexpr const char* kUserServerPath = "./user-server";
constexpr std::chrono::seconds kReadinessBudget{30};

// The start-up race's two one-slot queues. They live on the supervisor's io_context and one
// thread at a time touches them (the entry thread during the race, then the supervisor's own,
// started after it); `changed` wakes whoever waits after either slot is filled.
struct SupervisorState {
  explicit SupervisorState(asio::io_context& io)
      : changed(io, asio::steady_timer::time_point::max()) {}
  std::optional<WaitResult> exitCh;
  std::optional<Error> readyCh;  // an empty Error means ready
  asio::steady_timer changed;

  void notify() { changed.cancel(); }
  asio::awaitable<void> waitForChange() {
    changed.expires_at(asio::steady_timer::time_point::max());
    co_await changed.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

void reportTaskFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fatal(1, std::string("Supervisor failed: ") + ex.what());
  } catch (...) {
    fatal(1, "Supervisor failed");
  }
}

asio::awaitable<void> awaitChildExit(ChildProcess child, std::shared_ptr<SupervisorState> state) {
  state->exitCh = co_await waitChild(child);
  state->notify();
}

asio::awaitable<void> awaitReadiness(int port, std::shared_ptr<SupervisorState> state) {
  state->readyCh = co_await waitForServer(port, kReadinessBudget);
  state->notify();
}

// Runs the supervisor's loop on the calling thread until the child's exit or the probe has a
// result; returns once the user's server is ready, and every other outcome ends the process.
// Both tasks resume here, on the entry thread, so readiness reaches the front service without a
// hand-over between threads.
void raceStartup(asio::io_context& io, const ChildProcess& child, SupervisorState& state) {
  while (!state.exitCh && !state.readyCh) io.run_one();
  // Both may have arrived by the time we look: neither is preferred.
  bool takeExit = state.exitCh && (!state.readyCh || ::arc4random_uniform(2) == 0);
  if (takeExit) {
    const WaitResult& r = *state.exitCh;
    fatal(childExitCode(r), childExitMessage(r, "exited during startup"));
  }
  if (*state.readyCh) {
    killChild(child);
    fatal(1, "User server failed to start: " + state.readyCh->text());
  }
}

asio::awaitable<void> watchChildExit(std::shared_ptr<SupervisorState> state) {
  while (!state->exitCh) co_await state->waitForChange();
  const WaitResult& r = *state->exitCh;
  fatal(childExitCode(r), childExitMessage(r, "exited unexpectedly"));
}

}  // namespace

int launcherMain() {
  startTime = std::chrono::steady_clock::now();
  serviceRoutePrefix = resolveServiceRoutePrefix();

  if (Error err = connectIPC()) writeStderrLine("Warning: " + err.text());

  Result<int> port = findFreePort();
  if (!port) fatal(1, "Failed to find free port: " + port.error().text());

  // Only a missing file stops us here; anything else is left to the start itself to report.
  struct stat st;
  if (::stat(kUserServerPath, &st) != 0 && errno == ENOENT) {
    fatal(1, std::string("User server binary not found: ") + kUserServerPath);
  }

  Result<ChildProcess> child = spawnChild(kUserServerPath, childEnvironment(*port));
  if (!child) fatal(1, "Failed to start user server: " + child.error().text());

  // The supervisor's loop runs the start-up race here, then on a thread of its own for the rest
  // of the process's life; nothing ever stops or destroys it, and the guard keeps it from
  // running out of work.
  auto* io = new asio::io_context(1);
  new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
  auto state = std::make_shared<SupervisorState>(*io);
  asio::co_spawn(*io, awaitChildExit(*child, state), reportTaskFailure);
  asio::co_spawn(*io, awaitReadiness(*port, state), reportTaskFailure);
  // The first probe attempt goes out now; while it is under way (and through the pauses after
  // failed ones) this thread makes what comes next: the front server's workers, the supervisor's
  // own thread, which takes the loop over once the race is decided, and the front service,
  // built but not listening, so that only the start message and the listen follow readiness.
  io->poll();
  http::Server::prestartWorkers();
  // A semaphore rather than a promise: releasing it is one futex call, where setting a promise
  // goes through call_once, whose code is touched for the first time right then.
  auto* raceDecided = new std::binary_semaphore(0);
  std::thread([io, raceDecided] {
    // The thread's malloc arena is made now, not when the race is decided and the first
    // requests come in.
    void* volatile first = ::malloc(1);  // volatile: the compiler may not drop the pair
    ::free(first);
    raceDecided->acquire();
    io->run();
  }).detach();
  FrontService* front = prepareFront(*port);
  raceStartup(*io, *child, *state);

  asio::co_spawn(*io, watchChildExit(state), reportTaskFailure);
  raceDecided->release();
  serveFront(front);
}

}  // namespace kodaru
