// One HTTP request as handlers see it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/cancellation.hpp"
#include "http/header.hpp"
#include "http/io.hpp"
#include "http/url.hpp"

namespace kodaru::http {

struct Request {
  std::string method;
  std::string requestUri;  // the target exactly as the client sent it
  Url url;
  int protoMajor = 1;
  int protoMinor = 1;
  // Canonical names, values trimmed of spaces and tabs. The Host field is not in it: it moves
  // to `host`. For a chunked body, Content-Length and Transfer-Encoding are not in it either:
  // `chunked` says how the body is framed.
  Header header;
  std::string host;        // Host field, or the authority of an absolute-form target
  int64_t contentLength = 0;  // -1 when the length is not declared (chunked)
  bool chunked = false;
  bool close = false;      // the client asked for the connection to end after this exchange
  Header trailer;          // trailer fields of a chunked body, filled at the end of the body
  // Set by a handler before it reads the body: runs on the trailer fields as they arrive, before
  // anything reads them from `trailer`, and may remove fields the handler never lets through.
  void (*filterTrailer)(Header&) = nullptr;
  std::string remoteAddr;  // "ip:port" of the client
  // The body, or nullptr when there is none. Reading it may send the automatic
  // "100 Continue". Owned by the server; valid while the handler runs.
  BodyReader* body = nullptr;
  // Fires when the client goes away or the exchange ends.
  Cancellation* cancel = nullptr;

  std::string proto() const {
    return "HTTP/" + std::to_string(protoMajor) + "." + std::to_string(protoMinor);
  }
};

}  // namespace kodaru::http
