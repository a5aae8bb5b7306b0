// The body of a request as its handler reads it: by Content-Length or chunked, from the
// connection's buffer first and then the socket, never past the end of the body.
#pragma once

#include <cstdint>

#include "http/async_gate.hpp"
#include "http/chunked.hpp"
#include "http/io.hpp"
#include "http/request.hpp"

namespace kodaru::http {

class Connection;
class ServerResponse;

class RequestBody final : public BodyReader, public DirectBodyReader {
 public:
  RequestBody(Connection& conn, Request& req);

  // The writer whose automatic "100 Continue" the first read may send.
  void setResponse(ServerResponse* response) { response_ = response; }

  awaitable<IoResult> read(std::span<char> buf) override;
  awaitable<DirectSource> beginDirectRead() override;
  Error endDirectRead(uint64_t n, boost::system::error_code ec) override;

  bool present() const { return req_.chunked || req_.contentLength > 0; }
  bool sawEof() const { return eof_; }
  bool failed() const { return static_cast<bool>(err_); }
  // Reads and drops what is left of the body, unless that is `limit` bytes or more (known at
  // once for Content-Length; for chunked bodies, found by reading up to the limit). True when
  // the body's end was reached.
  awaitable<bool> discard(size_t limit);
  // After a take-over the connection belongs to the handler; reads fail.
  void detach() { detached_ = true; }

 private:
  awaitable<IoResult> readLocked(std::span<char> buf);
  void fail(Error e);
  void reachEof();

  Connection& conn_;
  Request& req_;
  ServerResponse* response_ = nullptr;
  AsyncGate gate_;  // one reader at a time: the handler's reads, or the server's discard
  AsyncGate::Guard directGuard_;  // held while the socket is lent out
  int64_t remaining_ = 0;
  ChunkedDecoder decoder_;
  bool eof_ = false;
  bool detached_ = false;
  Error err_;
};

}  // namespace kodaru::http
