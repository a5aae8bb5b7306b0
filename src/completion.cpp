// Upgrade-aware completion.
#include "completion.hpp"

#include <memory>
#include <string_view>

namespace kodaru {

namespace {

constexpr size_t kHandshakeBufferSize = 4096;

// The callback is the one held by the guarded callable, which its caller keeps alive while
// it awaits this: no copy of it is made per call.
awaitable<void> runOnce(OnceGuard* guard, const EndCallback* callback) {
  if (guard->done) co_return;
  guard->done = true;
  co_await (*callback)();
}

}  // namespace

EndCallback onceCallback(OnceGuard& guard, EndCallback callback) {
  // The guard lives in serveWithUpgradeLifecycle's frame, which outlasts every call.
  return [guard = &guard, callback = std::move(callback)]() { return runOnce(guard, &callback); };
}

awaitable<http::IoResult> upgradeHandshakeWriter::write(std::span<const char> data) {
  http::IoResult r = co_await writer_->write(data);
  if (r.err) co_return r;
  if (Error e = co_await writer_->flush()) co_return http::IoResult{r.n, e};
  if (!complete_ && r.n > 0) {
    header_.append(data.data(), r.n);
    // The whole head so far is searched, so a blank line split across writes is found.
    if (header_.find("\r\n\r\n") != std::string::npos) {
      complete_ = true;
      header_.clear();
      header_.shrink_to_fit();
      if (onComplete_) co_await onComplete_();
    }
  }
  co_return r;
}

awaitable<Result<http::Hijacked>> hijackAwareResponseWriter::hijack() {
  http::Hijacker* hijacker = http::findFacility<http::Hijacker>(&wrapped_);
  if (!hijacker) co_return Error("feature not supported");
  Result<http::Hijacked> taken = co_await hijacker->hijack();
  if (!taken) co_return taken.error();
  http::Hijacked h = std::move(taken).value();
  auto handshake = std::make_unique<upgradeHandshakeWriter>(h.writer, onUpgrade_);
  auto buffered = std::make_unique<http::BufferedWriter>(*handshake, kHandshakeBufferSize);
  h.writer = buffered.get();
  h.writers.push_back(std::move(handshake));
  h.writers.push_back(std::move(buffered));
  co_return h;
}

awaitable<http::HandlerResult> serveWithUpgradeLifecycle(http::Handler& handler,
                                                         http::ResponseWriter& w, http::Request& r,
                                                         EndCallback onEnd) {
  // Without an end callback there is nothing to run, at the end or at a take-over: the
  // wrapper is made with none (a switched head then calls nothing) and the guard is not made.
  if (!onEnd) {
    hijackAwareResponseWriter wrapper(w, EndCallback());
    co_return co_await handler.serve(wrapper, r);
  }
  OnceGuard guard;
  // Refers to the guard and to the callback in this frame, both outliving every call: two
  // pointers fit std::function's inline storage, where a copy of the callback would not.
  EndCallback guarded = [g = &guard, cb = &onEnd] { return runOnce(g, cb); };
  // The wrapper refers to the guarded callback, which outlives it here, rather than copying it.
  hijackAwareResponseWriter wrapper(w, [g = &guarded] { return (*g)(); });
  http::HandlerResult result = co_await handler.serve(wrapper, r);
  // An aborted request never reports its end.
  if (result == http::HandlerResult::kAborted) co_return result;
  co_await guarded();
  co_return result;
}

}  // namespace kodaru
