// The front service and the handling of each request.
#include "front_service.hpp"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "forwarding.hpp"
#include "host_channel.hpp"
#include "http/server.hpp"
#include "proxy.hpp"
#include "utils.hpp"

namespace kodaru {

uint64_t parseRequestNumber(std::string_view value) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Saturates at the first digit that would pass the maximum; the scan ends there.
    if (n > (kMax - digit) / 10) return kMax;
    n = n * 10 + digit;
  }
  return n;
}

bool isInternalHeaderName(std::string_view name) {
  if (name.size() < kInternalHeaderPrefix.size()) return false;
  return http::equalsIgnoreCase(name.substr(0, kInternalHeaderPrefix.size()),
                                kInternalHeaderPrefix);
}

void removeInternalHeaders(http::Header& header) {
  auto& fields = header.fields();
  std::erase_if(fields, [](const http::Header::Field& f) { return isInternalHeaderName(f.name); });
}

namespace {

awaitable<void> sendEnd(std::string invocationId, uint64_t requestNumber) {
  if (!ipcConn) co_return;
  if (invocationId.empty()) co_return;
  EndMessage m;
  m.Payload.Context.InvocationID = std::move(invocationId);
  m.Payload.Context.RequestID = requestNumber;
  (void)co_await sendIPCMessage(std::move(m));  // a host that is gone changes nothing here
}

// False when stripServiceRoutePrefix would give the path back as it is: an absolute path that
// the prefix does not match (up to a "/" or the end), or "*".
bool pathMayChange(std::string_view path, std::string_view prefix) {
  if (path == "*") return false;
  if (path.empty() || path.front() != '/') return true;
  if (prefix.empty() || !path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

EndCallback reportRequestEnd(std::string invocationId, uint64_t requestNumber) {
  return [invocationId = std::move(invocationId), requestNumber]() {
    return sendEnd(invocationId, requestNumber);
  };
}

awaitable<http::HandlerResult> FrontHandler::handleRequest(http::ResponseWriter& w,
                                                           http::Request& r) {
  // The ping is answered here, for any method, before anything else is looked at.
  if (r.url.path == kPingPath) {
    co_await w.writeHeader(200, std::source_location::current());
    (void)co_await w.write(std::span<const char>("OK", 2));
    co_return http::HandlerResult::kReturned;
  }

  // Every call of the end callback comes while serveWithUpgradeLifecycle runs, inside this
  // frame: a lambda of one pointer to the report fits std::function's inline storage, where
  // one that holds the id would cost an allocation per request.
  struct EndReport {
    std::string invocationId;
    uint64_t requestNumber;
  };
  // The id is taken out of its field rather than copied: the field goes with the other
  // internal ones just below.
  http::FieldValues* ids = r.header.valuesRaw(kInvocationHeader);
  EndReport end{ids && !ids->empty() ? std::move(ids->front()) : std::string(),
                parseRequestNumber(r.header.getRaw(kRequestNumberHeader))};
  removeInternalHeaders(r.header);
  // Trailer fields come after the body, long after this: the server drops them as they arrive.
  r.filterTrailer = removeInternalHeaders;

  // A changed path drops the client's encoded form, so the forwarder encodes the new one.
  // Most paths come out as they went in: those are told apart without building the new one.
  if (pathMayChange(r.url.path, routePrefix_)) {
    std::string path = stripServiceRoutePrefix(r.url.path, routePrefix_);
    if (path != r.url.path) r.url.setPath(std::move(path));
  }

  // A request without an invocation id reports nothing (sendEnd returns at once for it): it
  // goes to the forwarder through the same writer as serveWithUpgradeLifecycle would give it,
  // without an end callback or the task that runs one.
  if (end.invocationId.empty()) {
    hijackAwareResponseWriter wrapper(w, EndCallback());
    co_return co_await forwarder_.serve(wrapper, r);
  }
  EndCallback onEnd = [end = &end] { return sendEnd(end->invocationId, end->requestNumber); };
  co_return co_await serveWithUpgradeLifecycle(forwarder_, w, r, std::move(onEnd));
}

struct FrontService {
  int userServerPort = 0;
  std::unique_ptr<http::ReverseProxy> forwarder;
  std::unique_ptr<FrontHandler> handler;
  std::unique_ptr<http::Server> server;
};

FrontService* prepareFront(int userServerPort) {
  auto* front = new FrontService;
  front->userServerPort = userServerPort;
  // The address is always well formed, so building the forwarder cannot fail.
  front->forwarder = std::move(newForwarder(userServerPort).value());
  front->handler = std::make_unique<FrontHandler>(serviceRoutePrefix, *front->forwarder);
  front->server =
      std::make_unique<http::Server>("127.0.0.1:" + std::to_string(kFrontPort), *front->handler);
  // The C library reads the zone rules once, at the first conversion of a time (even gmtime's):
  // the Date field of the first answer would otherwise wait for that file.
  ::tzset();
  return front;
}

void serveFront(FrontService* front) {
  const int userServerPort = front->userServerPort;
  auto elapsed = std::chrono::steady_clock::now() - startTime;
  StartMessage started;
  started.Payload.InitDuration =
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  started.Payload.HTTPPort = kFrontPort;
  if (Error e = sendIPCMessageBlocking(started)) {
    writeStderrLine("Warning: Failed to send IPC start message: " + e.text());
  }
  if (!ipcConn) {
    std::string banner = "Server listening on port " + std::to_string(kFrontPort) +
                         " (proxying to user server on port " + std::to_string(userServerPort) +
                         ")\n";
    (void)writeAll(STDOUT_FILENO, banner);
  }

  // Nothing shuts the server down: the service, the forwarder that worker threads still use
  // included, lives until the process exits.
  Error failure = front->server->listenAndServe();
  // The user's server is left running: this exit does not go through fatal.
  writeStderrLine("Server error: " + failure.text());
  ::_exit(1);
}

void serveFront(int userServerPort) {
  serveFront(prepareFront(userServerPort));
}

}  // namespace kodaru
