// The launcher: start-up, supervision of the user's server, and fatal termination.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "child_process.hpp"

namespace kodaru {

// Taken first thing at start-up on the monotonic clock; never changed afterwards.
extern std::chrono::steady_clock::time_point startTime;

// The route prefix to strip from request paths (empty for none), resolved right after
// startTime and only read afterwards.
extern std::string serviceRoutePrefix;

// The exit code a wait result maps to: 0 for success, the status of a normal exit, else 1.
int childExitCode(const WaitResult& result);

// "Expected a long-running server process, but the user server <what>", then either
// " with exit code 0" or ": <wait result>".
std::string childExitMessage(const WaitResult& result, std::string_view what);

// Writes message to standard error, sends it to the host as an unrecoverable-error message and
// ends the process at once: with code as status, or 1 when code is not a status from 1 to 255.
// Callable from any thread that does not drive a coroutine sending on the host channel.
[[noreturn]] void fatal(int code, std::string_view message);

// Runs the launcher; never returns.
[[noreturn]] int launcherMain();

// The front service for the user's server on userServerPort, built but not yet listening:
// the forwarder, the request handler and the front server. Nothing of it is visible outside
// the process, so it may be built while the readiness probe waits.
struct FrontService;
FrontService* prepareFront(int userServerPort);

// Takes over the entry thread once the user's server accepts connections: sends the start
// message, then listens and serves. Supervision goes on in the background meanwhile. Never
// returns.
[[noreturn]] void serveFront(FrontService* front);
[[noreturn]] void serveFront(int userServerPort);  // prepareFront, then the above

}  // namespace kodaru
