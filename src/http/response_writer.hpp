// What a handler writes its response through. Optional facilities (flushing, take-over) are
// separate interfaces that a wrapper reaches through unwrap(), so wrapping a writer never
// hides them.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/header.hpp"
#include "http/io.hpp"

namespace kodaru::http {

// Trailer fields that were not announced in a "Trailer" field are set in the header set after
// the status under this prefix: header().addRaw("Trailer:X-Sum", "42").
inline constexpr std::string_view kTrailerPrefix = "Trailer:";

class HeaderHandover;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Writes body bytes (sending the status 200 first when none was written).
  virtual awaitable<IoResult> write(std::span<const char> data) = 0;
  // Statuses 100-199 other than 101 are interim and go out at once; any other is final.
  virtual awaitable<void> writeHeader(
      int status, std::source_location where = std::source_location::current()) = 0;
  // write() done in place when that needs no wait: true with its result in `r`; false, having
  // done nothing, when write() must be awaited. A writer that can say nothing of the kind
  // keeps this default; a wrapper passes it on only when its write() passes data on as is.
  virtual bool writeNow(std::span<const char> data, IoResult& r) {
    (void)data;
    (void)r;
    return false;
  }
  // The writer this one wraps, or nullptr.
  virtual ResponseWriter* unwrap() { return nullptr; }
  // The HeaderHandover facility of this writer or of one it wraps, as findFacility would find
  // it, but without a dynamic_cast per writer: the forwarder asks on every response. A
  // wrapper whose writeHeader does more than pass the call on returns nullptr.
  virtual HeaderHandover* headerHandover() {
    ResponseWriter* inner = unwrap();
    return inner ? inner->headerHandover() : nullptr;
  }
};

class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual awaitable<Error> flush() = 0;
};

// The client connection after a take-over: the raw socket, the bytes the server had already
// read from it (read-ahead included), and a 4096-byte buffered writer on the raw socket.
struct Hijacked {
  std::unique_ptr<tcp::socket> socket;
  std::string readBuffer;
  // The 4096-byte writer to use; it and every writer under it live in `writers`, innermost
  // (the one on the socket) first, so a wrapper can stack its own on top.
  BufferedWriter* writer = nullptr;
  std::vector<std::unique_ptr<AsyncWriter>> writers;
};

class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual awaitable<Result<Hijacked>> hijack() = 0;
};

// Body bytes that go to the client as they are (a declared length, no chunk framing) may be
// written straight to its socket instead of through write(), e.g. spliced from another socket.
struct DirectBody {
  tcp::socket* socket = nullptr;  // null: not now (see `later`)
  int64_t room = 0;               // body bytes still to write: the declared length less written
  bool later = false;             // possible once more of the body has gone through write()
};

class DirectBodyWriter {
 public:
  virtual ~DirectBodyWriter() = default;
  // Sends the head and the buffered body, then lends the client's socket for up to `room`
  // body bytes, until endDirectBody. Nothing else writes to the socket meanwhile.
  virtual awaitable<DirectBody> beginDirectBody() = 0;
  // Counts n body bytes written to the socket directly; writeErr is the failure that ended the
  // writing, if any (the connection then ends, as after a failed write()).
  virtual void endDirectBody(uint64_t n, Error writeErr) = 0;
};

// writeHeader for a final status from a handler that gives the header set up with it: once
// this has been called it only adds trailer fields to the set (values of announced names, or
// names under kTrailerPrefix) and reads nothing back. The writer may then keep the set as the
// head to send rather than a copy of it.
class HeaderHandover {
 public:
  virtual ~HeaderHandover() = default;
  virtual awaitable<void> writeHeaderHandingOver(int status) = 0;
  // The same done in place when that needs no wait: true when done; false, having done
  // nothing, when writeHeaderHandingOver must be awaited.
  virtual bool writeHeaderHandingOverNow(int status) {
    (void)status;
    return false;
  }
};

// Walks the unwrap() chain for the first writer that offers facility T.
template <class T>
T* findFacility(ResponseWriter* w) {
  for (; w; w = w->unwrap()) {
    if (auto* f = dynamic_cast<T*>(w)) return f;
  }
  return nullptr;
}

}  // namespace kodaru::http
