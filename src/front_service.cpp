// The front service and the handling of each request.
#include "front_service.hpp"

#include <limits>

#include "host_channel.hpp"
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

  std::string invocationId(r.header.get(kInvocationHeader));
  uint64_t requestNumber = parseRequestNumber(r.header.get(kRequestNumberHeader));
  EndCallback onEnd = reportRequestEnd(std::move(invocationId), requestNumber);
  removeInternalHeaders(r.header);

  // A changed path drops the client's encoded form, so the forwarder encodes the new one.
  std::string path = stripServiceRoutePrefix(r.url.path, routePrefix_);
  if (path != r.url.path) r.url.setPath(std::move(path));

  co_return co_await serveWithUpgradeLifecycle(forwarder_, w, r, std::move(onEnd));
}

}  // namespace kodaru
