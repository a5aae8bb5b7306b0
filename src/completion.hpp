// Upgrade-aware completion: every forwarded request ends with exactly one call of its end
// callback, after the forwarder returns or, for a switched protocol or a tunnel, as soon as
// the head that hands the connection over (101, or a 2xx to CONNECT) is on the wire; never for
// an aborted request.
#pragma once

#include <functional>
#include <string>

#include "http/handler.hpp"
#include "http/io.hpp"
#include "http/response_writer.hpp"

namespace kodaru {

using http::awaitable;

// An end callback. It may send to the host, so it is a coroutine.
using EndCallback = std::function<awaitable<void>()>;

// The once-only guard of one request. Both possible calls of the guarded callback come from
// the request's own task, one after the other, so a flag set before the run is enough to let
// exactly one of them run it.
struct OnceGuard {
  bool done = false;
};

// The end callback run through the guard: the first call runs it, later calls do nothing.
EndCallback onceCallback(OnceGuard& guard, EndCallback callback);

// Watches the bytes of a switched response head going to the client and calls onComplete
// once the blank line that ends the head has been written and flushed.
class upgradeHandshakeWriter final : public http::AsyncWriter {
 public:
  upgradeHandshakeWriter(http::BufferedWriter* writer, EndCallback onComplete)
      : writer_(writer), onComplete_(std::move(onComplete)) {}
  awaitable<http::IoResult> write(std::span<const char> data) override;

 private:
  http::BufferedWriter* writer_;
  EndCallback onComplete_;
  std::string header_;
  bool complete_ = false;
};

// The response writer the forwarder works through: passes everything to the server's writer,
// and at a take-over interposes upgradeHandshakeWriter so the end callback fires at the end of
// the head written on the taken-over connection.
class hijackAwareResponseWriter final : public http::ResponseWriter, public http::Hijacker {
 public:
  hijackAwareResponseWriter(http::ResponseWriter& wrapped, EndCallback onUpgrade)
      : wrapped_(wrapped), onUpgrade_(std::move(onUpgrade)) {}

  http::Header& header() override { return wrapped_.header(); }
  awaitable<http::IoResult> write(std::span<const char> data) override {
    return wrapped_.write(data);
  }
  bool writeNow(std::span<const char> data, http::IoResult& r) override {
    return wrapped_.writeNow(data, r);
  }
  awaitable<void> writeHeader(int status, std::source_location where) override {
    return wrapped_.writeHeader(status, where);
  }
  http::ResponseWriter* unwrap() override { return &wrapped_; }
  awaitable<Result<http::Hijacked>> hijack() override;

 private:
  http::ResponseWriter& wrapped_;
  EndCallback onUpgrade_;
};

// Runs the handler through a hijackAwareResponseWriter and fires onEnd exactly once, unless the
// handler aborts the request.
awaitable<http::HandlerResult> serveWithUpgradeLifecycle(http::Handler& handler,
                                                         http::ResponseWriter& w, http::Request& r,
                                                         EndCallback onEnd);

}  // namespace kodaru
