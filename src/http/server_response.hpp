// The front server's response writer: header set, interim and final statuses, the 2048-byte
// response buffer that decides between Content-Length and chunked framing, the header lines
// the server adds, flushing, trailers and the take-over of the connection.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <source_location>
#include <string>

#include "http/header.hpp"
#include "http/read_buffer.hpp"
#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"

namespace kodaru::http {

class Connection;
class RequestBody;

class ServerResponse final : public ResponseWriter,
                             public Flusher,
                             public Hijacker,
                             public DirectBodyWriter,
                             public HeaderHandover {
 public:
  static constexpr size_t kBufferSize = 2048;
  // A request body with this much or more left unread when the head goes out ends the
  // connection instead of being read and dropped.
  static constexpr int64_t kMaxUnreadBody = 262144;

  ServerResponse(Connection& conn, Request& req, RequestBody& body, const ParsedHead& parsed);

  Header& header() override { return header_; }
  awaitable<IoResult> write(std::span<const char> data) override;
  bool writeNow(std::span<const char> data, IoResult& r) override;
  awaitable<void> writeHeader(
      int status, std::source_location where = std::source_location::current()) override;
  awaitable<Error> flush() override;
  awaitable<Result<Hijacked>> hijack() override;
  awaitable<void> writeHeaderHandingOver(int status) override;
  bool writeHeaderHandingOverNow(int status) override;
  HeaderHandover* headerHandover() override { return this; }
  awaitable<DirectBody> beginDirectBody() override;
  void endDirectBody(uint64_t n, Error writeErr) override;

  // Completes the response after the handler returned: the head if not yet sent, the buffered
  // body, the last chunk and trailers.
  awaitable<void> finish();
  // finish() done in place as far as it goes without a wait: true when the response is
  // complete; false when finish() must still be awaited, which then does the rest (all of it,
  // or the part of the last send the socket did not take at once).
  bool finishNow();
  // The automatic "100 Continue", sent on the first body read when the request expects it,
  // nothing has answered it yet and the final head has not gone out.
  awaitable<void> sendContinueIfExpected();

  bool hijacked() const { return hijacked_; }
  // The connection must end after this response.
  bool closeAfter() const { return closeAfter_; }

 private:
  // With handOver the handler's set becomes the one sent, and only what the trailers are
  // taken from stays in the handler's set.
  void setFinalStatus(int status, bool handOver = false);
  awaitable<void> writeStatus(int status, std::source_location where, bool handOver);
  void keepTrailerSources();
  // Before the head goes out: whether the connection ends after this response as far as the
  // request and the handler's header say, and what the handler left of the request body. True
  // when that body must first be read and dropped (dropUnreadBody).
  bool decideClose();
  awaitable<void> dropUnreadBody();
  // Decides framing and the added lines, and renders the head into head_. `first` is the
  // start of the body (for sniffing); `done` says the handler has returned and `first` is the
  // whole body.
  void renderHead(std::string_view first, bool done);
  // The head if not yet sent (decideClose and dropUnreadBody done), then the buffered body
  // followed by `extra`, framed as decided; `last` adds the last chunk and the trailers. Fills
  // parts with the pieces to send and returns their count; the head counts as sent from here.
  size_t frameBody(std::span<const char> extra, bool last,
                   std::array<boost::asio::const_buffer, 4>& parts);
  // Sends what frameBody() frames, after the steps before the head.
  awaitable<Error> sendBody(std::span<const char> extra, bool last);
  void renderTrailers(std::string& out);
  bool hasTrailers() const;

  Connection& conn_;
  Request& req_;
  RequestBody& body_;
  const ParsedHead& parsed_;
  Header header_;  // what the handler works on
  Header sent_;    // the header set as it was when the final status was written
  ScratchString bufStore_{ScratchString::Lazily{}};  // body bytes not yet sent, up to kBufferSize
  ScratchString headStore_;  // the rendered head, then chunk and trailer framing
  std::string& buf_ = *bufStore_;
  std::string& head_ = *headStore_;
  int status_ = 0;         // the final status, 0 until written
  int64_t declared_ = -1;  // the handler's own valid Content-Length
  int64_t written_ = 0;    // body bytes the handler wrote
  bool headSent_ = false;
  bool chunking_ = false;
  bool bodyAllowed_ = true;  // false for HEAD and for statuses without a body
  bool closeAfter_ = false;
  bool hijacked_ = false;
  bool continueHandled_ = false;  // an interim 100 went out, or the automatic one was decided
  bool handlerClose_ = false;     // the handler's header asks for the connection to end
  bool bodyTooBig_ = false;       // the request body left unread was too much to drop
  // finishNow's last send, cut short: finish() sends the rest. Its pieces are the head up to
  // restHeadEnd_, the buffered body, and the rest of the head; restSent_ bytes went out.
  bool restPending_ = false;
  size_t restHeadEnd_ = 0;
  size_t restSent_ = 0;
};

}  // namespace kodaru::http
