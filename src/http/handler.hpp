// A request handler: serves one request through a response writer.
#pragma once

#include "http/io.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace kodaru::http {

// How a handler ended: it returned normally (the server completes the response), or it
// aborted the request (the server closes the client connection at once, completes nothing
// and logs nothing).
enum class HandlerResult { kReturned, kAborted };

class Handler {
 public:
  virtual ~Handler() = default;
  virtual awaitable<HandlerResult> serve(ResponseWriter& w, Request& r) = 0;
};

}  // namespace kodaru::http
