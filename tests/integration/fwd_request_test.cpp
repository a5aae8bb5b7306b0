// What the user's server receives: the exact request bytes the forwarder sends for requests
// as the front server hands them over.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "forwarding.hpp"
#include "integration/chunked_wire.hpp"
#include "integration/front_fixture.hpp"
#include "integration/fwd_test_support.hpp"

namespace kodaru::http::testing {
namespace {

// Reads one request (head and body by its framing), records it, answers "ok".
void recordAndAnswer(TestConn& c, Recorder& rec) {
  std::string head = c.readHead();
  std::string body;
  // The forwarded head decides how the body is read. The searched text is 16 bytes long, so the
  // number starts at p + 16, and stoul stops at the CR after it. A head with neither framing field
  // has no body, and nothing more is read, since waiting for bytes there would stall the exchange.
  if (size_t p = head.find("Content-Length: "); p != std::string::npos) {
    body = c.readN(std::stoul(head.substr(p + 16)));
  } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    // Reads one byte at a time so that it stops exactly at the end of the message; asking for more
    // would wait for bytes that are not coming. Both tests are needed: the zero chunk alone would
    // stop before the trailer, as in "0\r\nX-Sum: 42\r\n\r\n", which is complete only at its blank
    // line.
    while (body.find("0\r\n") == std::string::npos || !body.ends_with("\r\n\r\n")) {
      std::string more = c.readN(1);
      // An empty read means nothing more came, so a cut body is recorded as far as it got and
      // fails the comparison instead of looping forever.
      if (more.empty()) break;
      body += more;
    }
  }
  // The body is kept with its chunk sizes and trailer, undecoded, so the comparison covers the
  // framing too.
  rec.add(head + body);
  // One exchange per connection, so the n-th record belongs to the n-th request.
  c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
}

// One request as the front server would hand it over, and the head and body expected upstream as a
// single string.
struct Case {
  const char* what;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // Zero also means that no body object is attached to the request; a positive value has to equal
  // the size of the body.
  int64_t contentLength;  // -1: chunked
  std::string want;
};

// Runs the cases one after another through one forwarder. The expected strings also fix the field
// order: Host, User-Agent and the framing field first, the others by name, and an Accept-Encoding
// the forwarder adds itself last.
TEST(ForwardedRequest, ExactBytes) {
  Recorder rec;
  ScriptedUpstream up([&](TestConn& c, int) { recordAndAnswer(c, rec); });
  std::vector<Case> cases = {
      {"no User-Agent stays absent",
       "GET",
       "/p?q=1",
       {},
       "",
       0,
       "GET /p?q=1 HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 127.0.0.1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"empty User-Agent stays absent",
       "GET",
       "/",
       {{"User-Agent", ""}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 127.0.0.1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"X-Forwarded-Host becomes Host and is still forwarded",
       "GET",
       "/",
       {{"User-Agent", "ua"}, {"X-Forwarded-Host", "public.example"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: public.example\r\nUser-Agent: ua\r\n"
       "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Host: public.example\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"a Host with a space goes out empty",
       "GET",
       "/",
       {{"X-Forwarded-Host", "bad host"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: \r\nX-Forwarded-For: 127.0.0.1\r\n"
       "X-Forwarded-Host: bad host\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"X-Forwarded-For lines joined with the client",
       "GET",
       "/",
       {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.2, 10.0.0.3"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: front.test\r\n"
       "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"Connection-named fields go",
       "GET",
       "/",
       {{"Connection", "keep-alive, X-Trace"},
        {"Keep-Alive", "timeout=5"},
        {"X-Trace", "1"},
        {"X-Kept", "2"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 127.0.0.1\r\nX-Kept: 2\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"Te with trailers",
       "GET",
       "/",
       {{"Te", "gzip, trailers"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: front.test\r\nTe: trailers\r\nX-Forwarded-For: 127.0.0.1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"Te without trailers",
       "GET",
       "/",
       {{"Te", "gzip"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 127.0.0.1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"POST with length 0",
       "POST",
       "/f",
       {{"Content-Length", "0"}},
       "",
       0,
       "POST /f HTTP/1.1\r\nHost: front.test\r\nContent-Length: 0\r\n"
       "X-Forwarded-For: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n"},
      {"POST with a body",
       "POST",
       "/f",
       {{"Content-Type", "text/plain"}},
       "hello",
       5,
       "POST /f HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
       "X-Forwarded-For: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\nhello"},
      {"chunked body with its trailer",
       "PUT",
       "/c",
       {{"Transfer-Encoding", "chunked"}},
       "hello world",
       -1,
       "PUT /c HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n"
       "X-Forwarded-For: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n"
       "b\r\nhello world\r\n0\r\nX-Sum: 42\r\n\r\n"},
      {"client's Accept-Encoding kept, nothing added",
       "GET",
       "/",
       {{"Accept-Encoding", "br"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: front.test\r\nAccept-Encoding: br\r\n"
       "X-Forwarded-For: 127.0.0.1\r\n\r\n"},
      {"Range: no gzip",
       "GET",
       "/",
       {{"Range", "bytes=0-1"}},
       "",
       0,
       "GET / HTTP/1.1\r\nHost: front.test\r\nRange: bytes=0-1\r\n"
       "X-Forwarded-For: 127.0.0.1\r\n\r\n"},
      {"HEAD: no gzip",
       "HEAD",
       "/",
       {},
       "",
       0,
       "HEAD / HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n"},
      {"escaped path kept",
       "GET",
       "/a%2Fb/%7E?x=%20",
       {},
       "",
       0,
       "GET /a%2Fb/%7E?x=%20 HTTP/1.1\r\nHost: front.test\r\nX-Forwarded-For: 127.0.0.1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
  };
  boost::asio::io_context io;
  Transport transport;
  auto fwd = newForwarder(up.port(), transport);
  ASSERT_TRUE(fwd.ok());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Request r = makeRequest(c.method, c.target);
    // Fields are added, not set, so a repeated name keeps its separate lines. The X-Forwarded-For
    // case depends on this: two lines holding three addresses must leave as one line with the
    // client's address as the fourth.
    for (const auto& [k, v] : c.fields) r.header.add(k, v);
    StringBody body(c.body);
    // The request holds only a pointer, so the body is a local that outlives the run. The chunked
    // case gets one too, as its length is -1.
    if (c.contentLength != 0) r.body = &body;
    r.contentLength = c.contentLength;
    r.chunked = c.contentLength < 0;
    // The trailer is in place before the run and must come out behind the zero chunk, as
    // "0\r\nX-Sum: 42\r\n\r\n".
    if (r.chunked) r.trailer.add("X-Sum", "42");
    FakeWriter w;
    auto res = runHandler(io, **fwd, w, r);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(w.status(), 200) << c.what;
    ASSERT_TRUE(up.waitScriptsDone()) << c.what;
    // The script records before it answers and the cases run one at a time, so record i is the
    // request of case i.
    EXPECT_EQ(rec.at(i), c.want) << c.what;
  }
}

// A chunked request body of tiny chunks through the front server: the user's server gets the
// same data and trailer, and when the chunks arrive together their data goes up in a few large
// chunks rather than a write per chunk. Cut anywhere and arriving slowly, it is still exact.
TEST(ForwardedRequest, TinyChunksRelayedExactlyAndGathered) {
  struct Case {
    const char* what;
    size_t dataBytes;
    size_t chunkSize;
    std::string ext;
    std::vector<size_t> pieces;  // sizes of the client's sends, with pauses; empty: one send
    bool gathered;               // at least 100 data bytes per chunk on average upstream
  } cases[] = {
      {"4000 one-byte chunks at once", 4000, 1, "", {}, true},
      {"one-byte chunks with extensions", 4000, 1, ";name=\"value\"", {}, true},
      {"chunks of three bytes", 6000, 3, "", {}, true},
      {"cut at every kind of place, arriving slowly", 60, 1, ";e=1", {1, 2, 3, 5, 7, 11}, false},
      {"larger chunks cut across their size lines", 3000, 700, "", {699, 3, 5, 1000}, false},
  };
  const std::string trailer = "X-More: a b\r\nX-Sum: 42\r\n";
  for (const auto& c : cases) {
    Recorder rec;
    // Written by the upstream's script while the test waits on the client's side, hence atomic. It
    // and the recorder are declared before the front, so they outlive the scripts that refer to
    // them.
    std::atomic<size_t> chunks{0};
    Front f([&](TestConn& conn, int) {
      std::string head = conn.readHead();
      std::string got;
      ChunkedRead body = readChunked(conn, got);
      chunks = body.chunks;
      // Condenses the head and the state of the body into one line, "POST /up HTTP/1.1 chunked
      // complete" when all is well. The field is searched with its line breaks so that only a
      // whole line matches.
      rec.add(head.substr(0, head.find("\r\n")) + " " +
              (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos
                   ? "chunked"
                   : "not chunked") +
              (body.valid && body.complete ? " complete" : " cut"));
      // The order of the three records matters: the checks below read the summary at 0, the data
      // at 1 and the trailer at 2.
      rec.add(body.data);
      rec.add(body.trailer);
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    std::string data = patternedBytes(c.dataBytes);
    auto client = f.connect();
    // Head and body are passed as one string, so without pieces they go in a single send, and with
    // pieces the first cuts already fall inside the request line.
    sendInPieces(*client,
                 "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunkedWire(data, c.chunkSize, c.ext, trailer),
                 c.pieces);
    EXPECT_TRUE(client->readHead().starts_with("HTTP/1.1 200 OK\r\n")) << c.what;
    EXPECT_EQ(client->readN(2), "ok") << c.what;
    ASSERT_TRUE(f.up.waitScriptsDone()) << c.what;
    EXPECT_EQ(rec.at(0), "POST /up HTTP/1.1 chunked complete") << c.what;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not thousands of bytes of
    // data.
    EXPECT_TRUE(rec.at(1) == data) << c.what << ": " << rec.at(1).size() << " bytes";
    EXPECT_EQ(rec.at(2), trailer) << c.what;
    if (c.gathered) {
      // For 4000 data bytes this allows 40 chunks upstream, where passing on each one-byte chunk
      // would make 4000; for 6000 bytes in threes it allows 60 instead of 2000.
      EXPECT_LE(chunks * 100, c.dataBytes) << c.what << ": " << chunks << " chunks upstream";
    }
  }
}

}  // namespace
}  // namespace kodaru::http::testing
