// The forwarder's error answer.
#include "http/proxy_error.hpp"

#include "base/log.hpp"

namespace kodaru::http {

awaitable<void> writeProxyError(ResponseWriter& w, const Error& err) {
  logDiagnostic("http: proxy error: " + err.text());
  co_await w.writeHeader(502);
}

}  // namespace kodaru::http
