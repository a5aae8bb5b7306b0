// The forwarder's answer to a failed forwarding: one diagnostic line, then status 502 with no
// body.
#pragma once

#include "base/error.hpp"
#include "http/io.hpp"
#include "http/response_writer.hpp"

namespace kodaru::http {

awaitable<void> writeProxyError(ResponseWriter& w, const Error& err);

}  // namespace kodaru::http
