// Byte streams the HTTP layers hand to each other: a body reader, an async writer, a buffered
// writer over any writer, and a writer on a raw socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace kodaru::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using tcp = boost::asio::ip::tcp;

struct IoResult {
  size_t n = 0;
  Error err;  // Error::eof() at the end of a stream
};

// A stream of body bytes. read returns n > 0 bytes, or n == 0 with an error (Kind::kEof at
// the end of the body).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual awaitable<IoResult> read(std::span<char> buf) = 0;
};

// A body whose rest may be read straight from the connection's socket (a declared length, no
// chunk framing), e.g. spliced to another socket.
struct DirectSource {
  tcp::socket* socket = nullptr;  // null: not now (see `later`)
  int64_t remaining = 0;          // body bytes still due on the socket
  bool later = false;             // possible once the buffered bytes have been read
};

class DirectBodyReader {
 public:
  virtual ~DirectBodyReader() = default;
  // Once no body bytes are buffered any more: lends the socket for the rest of the body until
  // endDirectRead; no other reader reads meanwhile.
  virtual awaitable<DirectSource> beginDirectRead() = 0;
  // Counts n body bytes taken from the socket directly; ec is what ended the taking early
  // (eof when the client closed). Returns the error a read() would have given for it.
  virtual Error endDirectRead(uint64_t n, boost::system::error_code ec) = 0;
};

class AsyncWriter {
 public:
  virtual ~AsyncWriter() = default;
  // Writes all of data or fails; n counts the bytes taken.
  virtual awaitable<IoResult> write(std::span<const char> data) = 0;
};

// Writes all of data to a socket (gathering nothing, retrying partial writes).
class SocketWriter final : public AsyncWriter {
 public:
  explicit SocketWriter(tcp::socket& socket) : socket_(socket) {}
  awaitable<IoResult> write(std::span<const char> data) override;

 private:
  tcp::socket& socket_;
};

// A fixed-size buffer in front of another writer: small writes collect, a write that does not
// fit passes the buffer's content on first, flush passes the rest.
class BufferedWriter final : public AsyncWriter {
 public:
  BufferedWriter(AsyncWriter& out, size_t size) : out_(out), size_(size) {}
  awaitable<IoResult> write(std::span<const char> data) override;
  awaitable<Error> flush();
  size_t buffered() const { return buf_.size(); }

 private:
  AsyncWriter& out_;
  size_t size_;
  std::string buf_;
};

}  // namespace kodaru::http
