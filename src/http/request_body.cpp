// Request bodies: Content-Length and chunked, read through the connection's buffer.
#include "http/request_body.hpp"

#include <algorithm>
#include <cstring>

#include "http/connection.hpp"
#include "http/server_response.hpp"

namespace kodaru::http {

namespace asio = boost::asio;

namespace {

// How much input, in multiples of the caller's buffer, a read of a chunked body goes through
// without waiting: enough for one-byte chunks (six bytes each) to fill the buffer.
constexpr size_t kGatherFactor = 8;

Error unexpectedEof() {
  return Error("unexpected EOF", Error::Kind::kEof);
}

}  // namespace

RequestBody::RequestBody(Connection& conn, Request& req)
    : conn_(conn), req_(req), remaining_(req.chunked ? 0 : req.contentLength) {
  if (!present()) eof_ = true;
}

void RequestBody::fail(Error e) {
  err_ = std::move(e);
  // A client that closes or resets in the middle of its body has gone away.
  if (err_.is(Error::Kind::kEof) || err_.is(Error::Kind::kSystem)) {
    if (req_.cancel) req_.cancel->fire();
  }
}

void RequestBody::reachEof() {
  eof_ = true;
  if (req_.chunked) {
    req_.trailer = std::move(decoder_.trailer());
    if (req_.filterTrailer) req_.filterTrailer(req_.trailer);
  }
  // Nothing reads the socket for the body any more: while the handler runs, the connection
  // watches it for the client going away (after the handler, this does nothing).
  conn_.startWatch();
}

awaitable<IoResult> RequestBody::read(std::span<char> buf) {
  if (buf.empty()) co_return IoResult{};
  if (response_ && !detached_) co_await response_->sendContinueIfExpected();
  auto guard = co_await gate_.acquire();
  co_return co_await readLocked(buf);
}

awaitable<DirectSource> RequestBody::beginDirectRead() {
  if (response_ && !detached_) co_await response_->sendContinueIfExpected();
  auto guard = co_await gate_.acquire();
  if (detached_ || err_ || eof_ || req_.chunked) co_return DirectSource{};
  if (!conn_.buffer().empty()) co_return DirectSource{nullptr, 0, true};
  directGuard_ = std::move(guard);
  co_return DirectSource{&conn_.socket(), remaining_, false};
}

Error RequestBody::endDirectRead(uint64_t n, boost::system::error_code ec) {
  remaining_ -= static_cast<int64_t>(n);
  Error e;
  if (ec) {
    fail(ec == asio::error::eof ? unexpectedEof() : Error::fromErrno(ec.value()));
    e = err_;
  } else if (remaining_ == 0) {
    reachEof();
  }
  directGuard_.unlock();
  return e;
}

awaitable<IoResult> RequestBody::readLocked(std::span<char> buf) {
  if (detached_) co_return IoResult{0, Error("http: invalid Read on hijacked connection")};
  if (err_) co_return IoResult{0, err_};
  if (eof_) co_return IoResult{0, Error::eof()};
  ReadBuffer& rb = conn_.buffer();
  if (!req_.chunked) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
    size_t n = 0;
    if (!rb.empty()) {
      n = std::min(want, rb.size());
      std::memcpy(buf.data(), rb.view().data(), n);
      rb.consume(n);
    } else {
      // Straight into the caller's buffer, and never past the end of the body.
      Result<size_t> got = co_await conn_.readSome(std::span<char>(buf.data(), want));
      if (!got) {
        fail(got.error().is(Error::Kind::kEof) ? unexpectedEof() : got.error());
        co_return IoResult{0, err_};
      }
      n = *got;
    }
    remaining_ -= static_cast<int64_t>(n);
    if (remaining_ == 0) reachEof();
    co_return IoResult{n, {}};
  }
  // The data of every chunk already at hand (buffered, or received without waiting) comes
  // back in one piece: a body of tiny chunks would otherwise cost the caller a write per
  // chunk. Nothing is waited for once some data is in hand, and the input gone through
  // without waiting stays within a few times the buffer: a flood of framing (long extensions
  // around one-byte chunks) does not hold the worker here.
  size_t got = 0;
  size_t scanned = 0;
  while (true) {
    Result<ChunkedDecoder::Step> step = decoder_.decode(rb.view(), buf.size() - got);
    if (!step) {
      // Data decoded before the fault is delivered; the fault comes with the next read.
      fail(step.error());
      co_return got > 0 ? IoResult{got, {}} : IoResult{0, err_};
    }
    size_t n = step->data.size();
    if (n > 0) std::memcpy(buf.data() + got, step->data.data(), n);
    got += n;
    scanned += step->consumed;
    rb.consume(step->consumed);
    if (decoder_.done()) reachEof();
    if (eof_) co_return got > 0 ? IoResult{got, {}} : IoResult{0, Error::eof()};
    if (got == buf.size()) co_return IoResult{got, {}};
    if (!rb.empty()) continue;
    if (got > 0) {
      if (scanned >= kGatherFactor * buf.size() || !conn_.fillNow()) co_return IoResult{got, {}};
      continue;
    }
    Error e = co_await conn_.fill();
    if (e) {
      fail(e.is(Error::Kind::kEof) ? unexpectedEof() : e);
      co_return IoResult{0, err_};
    }
  }
}

awaitable<bool> RequestBody::discard(size_t limit) {
  auto guard = co_await gate_.acquire();
  if (eof_) co_return true;
  if (err_ || detached_) co_return false;
  if (!req_.chunked && remaining_ >= static_cast<int64_t>(limit)) co_return false;
  ReadBuffer& rb = conn_.buffer();
  size_t dropped = 0;
  while (!eof_) {
    if (rb.empty()) {
      Error e = co_await conn_.fill();
      if (e) {
        fail(e.is(Error::Kind::kEof) ? unexpectedEof() : e);
        co_return false;
      }
    }
    if (!req_.chunked) {
      size_t n =
          static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(rb.size())));
      rb.consume(n);
      remaining_ -= static_cast<int64_t>(n);
      if (remaining_ == 0) reachEof();
      continue;
    }
    while (!eof_ && !rb.empty()) {
      Result<ChunkedDecoder::Step> step = decoder_.decode(rb.view(), limit - dropped);
      if (!step) {
        fail(step.error());
        co_return false;
      }
      dropped += step->data.size();
      rb.consume(step->consumed);
      if (decoder_.done()) reachEof();
      if (dropped >= limit && !eof_) co_return false;
      if (step->consumed == 0) break;
    }
  }
  co_return true;
}

}  // namespace kodaru::http
