// The upstream connection pool and HTTP/1.1 exchanges over it: dialling, idle reuse with a
// liveness check, the request writer, response heads with interim responses, and response
// bodies with gzip decompression.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/header.hpp"
#include "http/io.hpp"
#include "http/proxy_env.hpp"
#include "http/request.hpp"
#include "http/response_parser.hpp"

namespace kodaru::http {

struct TransportConfig {
  std::chrono::milliseconds dialTimeout{30000};
  int keepAliveIdleSeconds = 30;
  int keepAliveIntervalSeconds = 15;
  int keepAliveProbes = 9;
  size_t maxIdlePerTarget = 2;
  size_t maxIdle = 100;
  std::chrono::milliseconds idleTimeout{90000};
  std::chrono::milliseconds expectContinueTimeout{1000};
  size_t maxResponseHeadBytes = kMaxResponseHeadBytes;
  ProxyConfig proxy;  // none unless given
};

// Called on the exchange's reading task for every interim response (1xx other than 101).
using InterimHandler = std::function<awaitable<void>(const ResponseHead&)>;

struct RoundTripOptions {
  InterimHandler onInterim;
  // Trailer fields of a chunked request body, complete once the body has ended; sent after
  // the last chunk.
  const Header* requestTrailer = nullptr;
};

// The user server's side of a switched (101) connection.
struct UpgradedConn {
  std::unique_ptr<tcp::socket> socket;
  std::string buffered;  // bytes that arrived behind the 101 head
};

// True for a successful answer to CONNECT: what follows its head on the connection is a
// tunnel's bytes, never a body or another exchange.
inline bool opensTunnel(std::string_view method, int status) {
  return status >= 200 && status < 300 && method == "CONNECT";
}

class Exchange;
class UpstreamBody;
class GzipReader;
struct Pool;

class UpstreamResponse {
 public:
  ~UpstreamResponse();
  UpstreamResponse(const UpstreamResponse&) = delete;
  UpstreamResponse& operator=(const UpstreamResponse&) = delete;
  // One is made for every exchange: its memory comes from a per-thread cache.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

  ResponseHead head;
  int64_t contentLength = -1;  // -1 when the length is not declared
  bool uncompressed = false;   // the body is decompressed gzip
  // Announced trailer names (without values) from the head; the trailer fields received
  // after a chunked body are merged in when the body ends.
  Header trailer;

  // The body; an empty one reads Error::eof() at once. A request cancellation makes reads
  // fail with Error::canceled().
  BodyReader& body();
  // Ends the exchange: the connection goes back to the idle pool when reuse is allowed, the
  // body was read to its end and the connection can carry another exchange; otherwise it is
  // closed. Always await this before the request is dropped: it also waits for the request
  // writer.
  awaitable<void> close(bool allowReuse = true);
  // close() without a coroutine when it would not wait (no request writer is running): true
  // when the exchange has been ended here; false, having done nothing, when close() is needed.
  bool closeNow(bool allowReuse = true);
  // A declared-length body passed on as it arrives (not decompressed), once every byte of it
  // already received has been read through body(): the socket the rest comes from, and how
  // much of it is still due. A null socket otherwise.
  struct SocketBody {
    tcp::socket* socket = nullptr;
    int64_t remaining = 0;
  };
  SocketBody socketBody();
  // For a declared-length body passed on as it arrives (not decompressed): the body bytes
  // already received, up to max, handed out in place rather than copied out by a read of that
  // size, and counted as read; `end` when the body ends with them. The bytes stay valid until the next call on
  // this response. Nothing for other bodies, and after a failure.
  struct Buffered {
    std::string_view bytes;
    bool end = false;
  };
  Buffered takeBuffered(size_t max);
  // Counts n body bytes taken from that socket directly; ec is what ended the taking early
  // (eof when the server closed). Returns the error a read through body() would have given
  // for it; none while the body just goes on.
  Error socketBodyTaken(uint64_t n, boost::system::error_code ec);
  // For a 101 response, or a tunnel (opensTunnel): the connection itself, never pooled.
  awaitable<Result<UpgradedConn>> takeConnection();

 private:
  friend class Transport;
  UpstreamResponse(std::shared_ptr<Exchange> x, std::shared_ptr<Pool> pool);
  // The end of close() once no writer runs: back to the pool, or closed.
  void finishClose(bool reusable);

  std::shared_ptr<Exchange> x_;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<UpstreamBody> raw_;
  std::unique_ptr<GzipReader> gzip_;
  bool closeAfter_ = false;
  bool closed_ = false;
};

class Transport {
 public:
  explicit Transport(TransportConfig cfg = {});
  // Closes the idle connections, each on the executor that owns it: the io_contexts that own
  // them must still exist (running or not) when this runs.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request to req.url (scheme "http", authority in url.host) and returns the final
  // response head with its body, relaying interim responses to opts.onInterim meanwhile. Runs
  // on the caller's executor. The request, its body and opts.requestTrailer must stay valid
  // until the returned response has been closed (or this has failed).
  //
  // A request that fails on a reused connection before any response byte arrived, because
  // the server had closed it, is sent once more on a new connection when it is idempotent
  // (GET, HEAD, OPTIONS, TRACE) and has no body.
  awaitable<Result<std::unique_ptr<UpstreamResponse>>> roundTrip(Request& req,
                                                                 RoundTripOptions opts);

  // Closes every idle connection on its own executor; callable from any thread.
  void closeIdleConnections();

  const TransportConfig& config() const { return cfg_; }
  // Idle connections in all, and to one target authority ("127.0.0.1:8080").
  size_t idleConnections() const;
  size_t idleConnections(std::string_view authority) const;

 private:
  // The response around a final head, once its framing is known.
  static Result<std::unique_ptr<UpstreamResponse>> makeResponse(const std::shared_ptr<Exchange>& x,
                                                                const std::shared_ptr<Pool>& pool,
                                                                ResponseHead&& head,
                                                                std::string_view method,
                                                                bool addGzip);

  TransportConfig cfg_;
  std::shared_ptr<Pool> pool_;
};

// The process-wide pool: proxy settings from the environment, read on first use.
Transport& defaultTransport();

}  // namespace kodaru::http
