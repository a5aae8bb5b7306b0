// The front server in-process: exact bytes of its answers, framing, persistence, interim
// responses, trailers, abort and take-over.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <sstream>
#include <thread>

#include "http/chunked.hpp"
#include "http/request_parser.hpp"
#include "http_test_support.hpp"
#include "support/time_scale.hpp"

namespace kodaru::http::testing {
namespace {

namespace asio = boost::asio;

// The bytes are not copied here, only viewed, so they must live until the write completes. A
// temporary string in the caller's `co_await writeString(...)` expression qualifies, since it is
// destroyed only after the whole expression, await included.
awaitable<IoResult> writeString(ResponseWriter& w, std::string_view s) {
  co_return co_await w.write(std::span<const char>(s.data(), s.size()));
}

// Reads until `err` is set. A null body gives an empty string. The end of the body and a failed
// read both leave the loop the same way, so callers see whatever had arrived by then and cannot
// tell the two apart.
awaitable<std::string> readBody(Request& r) {
  std::string out;
  if (!r.body) co_return out;
  char buf[1000];
  while (true) {
    IoResult res = co_await r.body->read(buf);
    // The bytes are appended before `err` is looked at, because one read may return its last bytes
    // together with the end of the body; the other order would drop them.
    out.append(buf, res.n);
    if (res.err) break;
  }
  co_return out;
}

// Each call of the handler bumps `*calls` when a counter is given. Only the pointer is captured,
// so the counter has to outlive the server, which is why the tests declare it before their
// `TestServer`.
HandlerFn okHandler(std::atomic<int>* calls = nullptr) {
  return [calls](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
    if (calls) ++*calls;
    co_await writeString(w, "OK");
    co_return HandlerResult::kReturned;
  };
}

// The answer `okHandler` produces on a connection that persists. The star stands in for the date,
// which changes from run to run; the length of 2 and the plain text type are added by the server,
// as the handler sets no header at all.
constexpr std::string_view kOk =
    "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
    "charset=utf-8\r\n\r\nOK";

// Requests the server answers itself: the exact answer, the handler never called.
TEST(FrontServer, SelfAnsweredRequests) {
  // `closes` decides two checks: whether the connection must end after the answer, and how many
  // handler calls are expected. The two `OPTIONS *` cases with a body mark the boundary: 4096
  // bytes leave the connection usable, 4097 bytes bring `Connection: close`.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    bool closes;
  } cases[] = {
      {"malformed request line", "GET /\r\n\r\n",
       std::string(refusalResponse(Refusal::kBadRequest)), true},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n",
       std::string(refusalResponse(Refusal::kMissingHost)), true},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       std::string(refusalResponse(Refusal::kMalformedHost)), true},
      {"space in a header name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: 1\r\n\r\n",
       std::string(refusalResponse(Refusal::kInvalidHeaderName)), true},
      {"HTTP/2.0 request", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       std::string(refusalResponse(Refusal::kUnsupportedVersion)), true},
      {"unsupported transfer coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       std::string(refusalResponse(Refusal::kUnsupportedTransferEncoding)), true},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       std::string(refusalResponse(Refusal::kBadRequest)), true},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
       std::string(refusalResponse(Refusal::kBadRequest)), true},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n", false},
      {"OPTIONS * with a small body",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n", false},
      {"OPTIONS * with a large body",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b'),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n", true},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: *\r\nContent-Length: "
       "0\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    // Counter and server are made anew for every case, so a call counted in one case cannot hide a
    // miscount in another.
    std::atomic<int> calls = 0;
    TestServer srv(okHandler(&calls));
    Client cl(srv.port());
    cl.send(c.request);
    EXPECT_EQ(readResponse(cl, c.answer), c.answer) << c.name;
    if (c.closes) {
      EXPECT_TRUE(cl.closed()) << c.name;
    } else {
      // Still usable afterwards.
      cl.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      // A second request proves more than an open socket: if bytes of the first request's body had
      // been left in the stream, they would be parsed as the start of this one and the answer
      // would differ.
      EXPECT_EQ(readResponse(cl, kOk), kOk) << c.name;
    }
    // The single call in the open cases comes from the follow-up GET, so the request under test
    // contributed none in either kind of case.
    EXPECT_EQ(calls, c.closes ? 0 : 1) << c.name;
  }
}

TEST(FrontServer, HeadSizeLimit) {
  std::atomic<int> calls = 0;
  TestServer srv(okHandler(&calls));
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  // The padding makes the head exactly `kMaxRequestHeadBytes` long, final blank line included.
  // `start` takes 32 bytes and `end` 4, so the padding is the limit minus 36, and a head of
  // exactly the limit must still be accepted.
  std::string fits =
      start + std::string(kMaxRequestHeadBytes - start.size() - end.size(), 'x') + end;
  Client a(srv.port());
  a.send(fits);
  EXPECT_EQ(readResponse(a, kOk), kOk);
  EXPECT_EQ(calls, 1);

  // The same head with one more byte of padding, so it is one past the limit and is refused.
  std::string over =
      start + std::string(kMaxRequestHeadBytes + 1 - start.size() - end.size(), 'x') + end;
  Client b(srv.port());
  b.send(over);
  std::string answer(refusalResponse(Refusal::kHeadTooLarge));
  EXPECT_EQ(b.readAll(), answer);
  // Still 1 from the request that fitted: the oversized one never reached the handler.
  EXPECT_EQ(calls, 1);
}

TEST(FrontServer, ClientLeavingEarly) {
  std::atomic<int> calls = 0;
  TestServer srv(okHandler(&calls));
  {
    // Before a request line: no answer.
    Client c(srv.port());
    // Only the sending direction is shut, so the client can still read. An empty result therefore
    // means the server closed without answering, not that an answer was missed.
    c.shutdownWrite();
    EXPECT_EQ(c.readAll(), "");
  }
  {
    // In the middle of the header section: the generic 400.
    Client c(srv.port());
    // The blank line that ends the header section is missing, so the end of the stream cuts the
    // head short.
    c.send("GET / HTTP/1.1\r\nHost: a\r\n");
    c.shutdownWrite();
    EXPECT_EQ(c.readAll(), refusalResponse(Refusal::kBadRequest));
  }
  {
    // A reset mid-head disturbs nobody else.
    Client c(srv.port());
    c.send("GET / HTTP/1.1\r\nHo");
    c.reset();
  }
  Client d(srv.port());
  d.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readResponse(d, kOk), kOk);
  // Only the last client sent a complete request; the three connections before it must not have
  // reached the handler.
  EXPECT_EQ(calls, 1);
}

// What a handler sees of the request.
TEST(FrontServer, RequestAsTheHandlerSeesIt) {
  TestServer srv([](ResponseWriter& w, Request& r) -> awaitable<HandlerResult> {
    // The body has to be read to its end before the fields are listed: trailers follow the last
    // chunk on the wire, so `r.trailer` cannot hold them any earlier.
    std::string body = co_await readBody(r);
    // Everything is folded into one string so that a single comparison covers all fields. The
    // client's port differs from run to run, so the remote address is checked by its prefix and
    // reported as `ok`; anything else is printed in full to show up in the failure.
    std::string s = r.method + " path=" + r.url.path + " raw=" + r.url.rawPath +
                    " query=" + r.url.rawQuery + " uri=" + r.requestUri + " " + r.proto() +
                    " host=" + r.host + " len=" + std::to_string(r.contentLength) +
                    " body=" + body +
                    " remote=" + (r.remoteAddr.starts_with("127.0.0.1:") ? "ok" : r.remoteAddr);
    for (const auto& f : r.header) {
      for (const auto& v : f.values) s += " [" + f.name + ": " + v + "]";
    }
    for (const auto& f : r.trailer) {
      for (const auto& v : f.values) s += " trailer[" + f.name + ": " + v + "]";
    }
    w.header().set("Content-Type", "text/plain");
    co_await writeString(w, s);
    co_return HandlerResult::kReturned;
  });
  Client c(srv.port());
  // Two requests in one send. The first body is made of the chunks `abc` and `de`, the second with
  // a chunk extension that must not show up in the data, followed by one trailer field.
  // `Connection: close` on the second request is what lets `readAll` come to an end.
  c.send(
      "POST /a%2Fb?x=1 HTTP/1.1\r\nhost: example\r\nx-custom-NAME:  v \r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nx-sum: 5\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  std::string all = c.readAll();
  // Field names arrive in canonical case (`x-custom-NAME` as `X-Custom-Name`) and values without
  // surrounding blanks. Host and Transfer-Encoding are missing from the listed header: the first
  // is seen through `r.host`, the second shows as a length of -1.
  std::string want =
      "POST path=/a/b raw=/a%2Fb query=x=1 uri=/a%2Fb?x=1 HTTP/1.1 host=example len=-1 "
      "body=abcde remote=ok [X-Custom-Name: v] trailer[X-Sum: 5]";
  EXPECT_NE(all.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos)
      << all;
  // The next status line must follow the first body directly, which shows that nothing was sent
  // between the two answers.
  EXPECT_NE(all.find("\r\n\r\n" + want + "HTTP/1.1 200 OK"), std::string::npos) << all;
  // The request after the chunked body is read as the next request, never from inside it.
  EXPECT_NE(all.find("GET path=/ raw= query= uri=/ HTTP/1.1 host=b len=0 body= remote=ok "
                     "[Connection: close]"),
            std::string::npos)
      << all;
}

// Each case pairs a handler with the full bytes it must produce. Most of them turn on the
// 2048-byte response buffer: a body that ends within it gets a computed Content-Length, while one
// that outgrows it or is flushed early goes out in chunks unless the handler declared a length.
TEST(FrontServer, BodyFraming) {
  struct Case {
    const char* name;
    HandlerFn handler;
    std::string want;
  } cases[] = {
      {"flush before the length is known gives chunks",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         co_await writeString(w, "hello");
         // The flush sends the head while the handler is still running, when the total length
         // cannot be known. What was buffered becomes the first chunk (5 bytes), and the later
         // write the second (6 bytes).
         co_await findFacility<Flusher>(&w)->flush();
         co_await writeString(w, " world");
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
      {"empty body gets Content-Length 0",
       [](ResponseWriter&, Request&) -> awaitable<HandlerResult> {
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"overflowing the buffer gives chunks",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         co_await writeString(w, std::string(2000, 'a'));
         // The first 2000 bytes fit into the buffer and these 100 take the body past 2048.
         // Buffered and new bytes leave as one chunk of 2100 bytes, 834 in hex, not as two.
         co_await writeString(w, std::string(100, 'b'));
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n834\r\n" +
           std::string(2000, 'a') + std::string(100, 'b') + "\r\n0\r\n\r\n"},
      {"exactly the buffer size keeps Content-Length",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         // 2048 bytes fill the buffer without exceeding it, so the length is still known when the
         // handler returns. One byte more would change the framing.
         co_await writeString(w, std::string(2048, 'a'));
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2048\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\n" +
           std::string(2048, 'a')},
      {"short writes growing past the string's own room keep Content-Length",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         // Three writes of 10, 20 and 1000 bytes add up to 1030, well inside the buffer, so they
         // are joined and counted.
         co_await writeString(w, "0123456789");
         co_await writeString(w, std::string(20, 'x'));
         co_await writeString(w, std::string(1000, 'y'));
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 1030\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\n0123456789" +
           std::string(20, 'x') + std::string(1000, 'y')},
      {"a short write, then one past the buffer, gives chunks",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         co_await writeString(w, "<html>");
         // The type is sniffed from the buffered `<html>` although the large write is what forces
         // the head out. The chunk holds 6 + 2100 = 2106 bytes, 83a in hex.
         co_await writeString(w, std::string(2100, 'z'));
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n83a\r\n<html>" +
           std::string(2100, 'z') + "\r\n0\r\n\r\n"},
      {"the handler's own length and type",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         // A declared length keeps the body free of chunks even though 3000 bytes exceed the
         // buffer. The handler's fields go out sorted by name, whatever the order they were set
         // in, and the server's Date comes after them.
         w.header().set("Content-Length", "3000");
         w.header().set("Content-Type", "application/x-test");
         w.header().set("X-Zed", "last");
         w.header().set("A-First", "first");
         co_await writeString(w, std::string(3000, 'c'));
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nA-First: first\r\nContent-Length: 3000\r\nContent-Type: "
       "application/x-test\r\nX-Zed: last\r\nDate: *\r\n\r\n" +
           std::string(3000, 'c')},
      {"a status without body",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         co_await w.writeHeader(204);
         IoResult r = co_await writeString(w, "x");
         // Set after `writeHeader(204)` and absent from the expected answer: once the status has
         // been handed over, changes to the header no longer reach the wire.
         w.header().set("X-Ignored", r.err ? "write refused" : "write accepted");
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
      {"status with its reason phrase, sniffed html",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         co_await w.writeHeader(404);
         co_await writeString(w, "<html><body>gone</body></html>");
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Length: 30\r\nContent-Type: text/html; "
       "charset=utf-8\r\n\r\n<html><body>gone</body></html>"},
      {"no sniffing under Content-Encoding",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         // With a Content-Encoding the bytes do not show what type the content has, so the
         // expected answer carries no Content-Type at all, while the length of 3 is still worked
         // out.
         w.header().set("Content-Encoding", "gzip");
         co_await writeString(w, "\x1f\x8b\x08");
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nDate: *\r\nContent-Length: "
       "3\r\n\r\n\x1f\x8b\x08"},
      {"line breaks in values become spaces",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         // Both characters of the line break are replaced one for one, which gives two spaces. The
         // text after it stays part of the value and does not become a field of its own.
         w.header().set("X-Bad", "a\r\nInjected: 1");
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nX-Bad: a  Injected: 1\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
      {"names of every length, blanks trimmed, a late line break, a name that is no token",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         // A name with a space in it is no valid token, so this field is left out of the answer
         // entirely instead of being repaired.
         w.header().set("Bad Name", "x");
         w.header().set("X-Late-Break", "0123456789abcdefgh\nmore");
         // Blanks and tabs are trimmed at the ends of a value only. The tab inside `a\tb` below is
         // kept, and the empty second `X-Tab` value still gets a line of its own.
         w.header().set("X-Long-Name-Of-Twenty", "  padded value\t ");
         w.header().add("X-Tab", "a\tb");
         w.header().add("X-Tab", "");
         w.header().set("A", "1");
         w.header().set("X-Short", "a\nb");
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nA: 1\r\nX-Late-Break: 0123456789abcdefgh more\r\n"
       "X-Long-Name-Of-Twenty: padded value\r\nX-Short: a b\r\nX-Tab: a\tb\r\nX-Tab: \r\n"
       "Date: *\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  for (auto& c : cases) {
    TestServer srv(c.handler);
    Client cl(srv.port());
    cl.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(readResponse(cl, c.want), c.want) << c.name;
    // The connection goes on.
    cl.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // The same bytes a second time show that the first answer was framed correctly: a stray or
    // missing byte would shift everything after it. It also means that the handlers here must give
    // the same answer on each call.
    EXPECT_EQ(readResponse(cl, c.want), c.want) << c.name << " (second request)";
  }
}

TEST(FrontServer, HeadGetsTheLinesOfGet) {
  TestServer srv([](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
    co_await writeString(w, "hello");
    co_return HandlerResult::kReturned;
  });
  Client c(srv.port());
  c.send("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string want =
      "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\n";
  // The length and the sniffed type are those of the `hello` that the handler wrote, although none
  // of its bytes may be sent. If they were, they would come before the status line of the GET that
  // follows and spoil that comparison.
  EXPECT_EQ(readResponse(c, want), want);
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string get = want + "hello";
  EXPECT_EQ(readResponse(c, get), get);
}

// One request on a connection of its own and the exact answer (Date masked); a connection
// that stays open must then stay quiet for quietMs.
struct AnswerCase {
  const char* name;
  const char* request;
  std::string want;
  bool closes;
};

// A closing connection is read to its end, so surplus bytes after the answer would show in the
// comparison. One that stays open has no end to read to, so a quiet interval takes that place.
void expectAnswers(int port, std::span<const AnswerCase> cases, int quietMs) {
  for (const AnswerCase& c : cases) {
    Client cl(port);
    cl.send(c.request);
    if (c.closes) {
      EXPECT_EQ(maskDate(cl.readAll()), c.want) << c.name;
    } else {
      EXPECT_EQ(readResponse(cl, c.want), c.want) << c.name;
      EXPECT_TRUE(cl.quiet(quietMs)) << c.name;
    }
  }
}

TEST(FrontServer, Persistence) {
  TestServer srv([](ResponseWriter& w, Request& r) -> awaitable<HandlerResult> {
    // The flush sends the head before the length is known. HTTP/1.0 has no chunked coding, so only
    // the end of the connection can mark the end of such a body, and the keep-alive the client
    // asked for cannot be granted.
    if (r.url.path == "/flush") {
      co_await writeString(w, "a");
      co_await findFacility<Flusher>(&w)->flush();
    }
    co_await writeString(w, "OK");
    co_return HandlerResult::kReturned;
  });
  // HTTP/1.0 persists only when the client asks for it and the answer has a length, and then the
  // answer says so with `Connection: keep-alive`. A plain HTTP/1.0 request gets no Connection line
  // although the connection closes. The `PRI *` request is passed to the handler like any other,
  // and then the connection ends.
  AnswerCase cases[] = {
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", std::string(kOk), true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: keep-alive\r\n\r\nOK",
       false},
      {"HTTP/1.0 keep-alive without a length",
       "GET /flush HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n\r\naOK", true},
      {"HTTP/1.1 Connection: close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\nOK",
       true},
      {"preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\nOK",
       true},
  };
  expectAnswers(srv.port(), cases, 200);
}

TEST(FrontServer, PipelinedRequestsAnsweredInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) -> awaitable<HandlerResult> {
    std::string body = co_await readBody(r);
    co_await writeString(w, r.url.path + ":" + body);
    co_return HandlerResult::kReturned;
  });
  Client c(srv.port());
  // The three bytes `xyz` run straight into the next request line, so the server must take exactly
  // the declared length and keep the rest for the next request. The path echoed in each answer
  // reveals any change of order.
  c.send(
      "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nPOST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: "
      "3\r\n\r\nxyzGET /3 HTTP/1.1\r\nHost: a\r\n\r\n");
  // Builds the expected answer with the length computed from the body: `/2:xyz`, for example,
  // gives a Content-Length of 6.
  auto resp = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body);
  };
  std::string want = resp("/1:") + resp("/2:xyz") + resp("/3:");
  EXPECT_EQ(readResponse(c, want), want);
}

TEST(FrontServer, UnreadRequestBody) {
  TestServer srv(okHandler());
  {
    // A small rest is read and dropped; the next request follows.
    Client c(srv.port());
    // The handler ignores the 1000 body bytes. They have to be consumed before the GET behind them
    // can be parsed, so two plain answers show that the remainder was skipped exactly.
    c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x') +
           "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string want = std::string(kOk) + std::string(kOk);
    EXPECT_EQ(readResponse(c, want), want);
  }
  {
    // 262144 bytes or more left: the answer closes the connection.
    Client c(srv.port());
    // The declared body is never sent. The answer must therefore come from the declared length
    // alone; a server that first tried to drain the body would wait for bytes that do not arrive.
    c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n");
    std::string want =
        "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\nOK";
    EXPECT_EQ(maskDate(c.readAll()), want);
  }
  {
    // The same on HTTP/1.0, even when the client asked for keep-alive.
    Client c(srv.port());
    c.send("POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n");
    std::string want =
        "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\nOK";
    EXPECT_EQ(maskDate(c.readAll()), want);
  }
  {
    // The same for a chunked body, found by reading it.
    Client c(srv.port());
    // Each chunk carries 65536 bytes, 10000 in hex. Four of them make 262144, and the last chunk
    // adds one byte more. The closing zero chunk is never sent, so the server has to give up on
    // the size read so far.
    std::string chunk = "10000\r\n" + std::string(65536, 'y') + "\r\n";
    c.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk +
           chunk + chunk + "1\r\nz\r\n");
    std::string want =
        "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\nOK";
    EXPECT_EQ(maskDate(c.readAll()), want);
  }
}

TEST(FrontServer, ExpectContinue) {
  TestServer srv([](ResponseWriter& w, Request& r) -> awaitable<HandlerResult> {
    // This path sends the 100 from the handler itself. The body read that follows must then not
    // send another, whereas on the other path the first read of the body is what triggers it.
    if (r.url.path == "/interim") co_await w.writeHeader(100);
    std::string body = co_await readBody(r);
    co_await writeString(w, body);
    co_return HandlerResult::kReturned;
  });
  std::string response =
      "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 5\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\nhello";
  for (const char* path : {"/auto", "/interim"}) {
    Client c(srv.port());
    c.send(std::string("PUT ") + path +
           " HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The go-ahead comes before the client has sent a byte of its body, and only once.
    EXPECT_EQ(c.read(25), "HTTP/1.1 100 Continue\r\n\r\n") << path;
    c.send("hello");
    // A second go-ahead would arrive in front of the final status line and make this comparison
    // fail.
    EXPECT_EQ(readResponse(c, response), response) << path;
  }
  {
    // A handler that answers without reading gets no go-ahead sent, and the connection ends.
    TestServer early(okHandler());
    Client c(early.port());
    // The client is still holding back its 5 bytes when the answer is sent. The server cannot know
    // whether they will follow, so the next bytes could be body or a new request, and closing
    // avoids the question.
    c.send("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    std::string want =
        "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\nOK";
    EXPECT_EQ(maskDate(c.readAll()), want);
  }
}

// A Transfer-Encoding the handler set never goes out as set: it is dropped, and replaced by the
// server's own chunking where the body needs it; only a HEAD answer keeps it.
TEST(FrontServer, HandlerTransferEncoding) {
  TestServer srv([](ResponseWriter& w, Request& r) -> awaitable<HandlerResult> {
    std::string_view path = r.url.path;
    // Set before anything else so that each path meets the same field and differs only in what
    // stands beside it: a Content-Length, a status without body, another method or another
    // protocol version.
    w.header().set("Transfer-Encoding", path == "/identity" ? "identity" : "chunked");
    if (path == "/length") w.header().set("Content-Length", "4");
    if (path == "/204") {
      co_await w.writeHeader(204);
      co_return HandlerResult::kReturned;
    }
    co_await writeString(w, "data");
    co_return HandlerResult::kReturned;
  });
  // With `chunked` the server frames the body itself even though 4 bytes would fit into its
  // buffer. `identity` leaves neither a length nor chunks, so closing marks the end. A declared
  // Content-Length wins over the field. None of these answers has a Content-Type, because nothing
  // is sniffed when the handler set a Transfer-Encoding.
  AnswerCase cases[] = {
      {"chunked", "GET /chunked HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n0\r\n\r\n",
       false},
      {"identity", "GET /identity HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: *\r\nConnection: close\r\n\r\ndata", true},
      {"beside a length", "GET /length HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nDate: *\r\n\r\ndata", false},
      {"204", "GET /204 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n",
       false},
      {"HEAD", "HEAD /chunked HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: *\r\n\r\n", false},
      {"HTTP/1.0", "GET /chunked HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: *\r\n\r\ndata", true},
  };
  expectAnswers(srv.port(), cases, 100);
}

// The in-place forms of a final status handed over and of a body write act only where the
// awaited forms would neither wait, log nor fail, and then act as those would: the answer is
// the same either way.
TEST(FrontServer, InPlaceStatusAndWrite) {
  struct Case {
    const char* name;
    int status;          // handed over in place first (0: none)
    bool statusNow;      // whether that is done in place
    const char* length;  // a Content-Length the handler sets, or nullptr
    size_t bytes;        // written in place after that
    bool writeNow;       // whether that is done in place
    std::string want;    // the answer, the written bytes being 'x's
  } cases[] = {
      {"fits", 200, true, nullptr, 2, true,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nxx"},
      {"no status yet", 0, false, nullptr, 2, false,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 2\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nxx"},
      {"interim status", 103, false, nullptr, 2, false,
       "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: "
       "2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nxx"},
      {"no body allowed", 204, true, nullptr, 2, false,
       "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
      {"past the declared length", 200, true, "1", 2, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nDate: *\r\nConnection: close\r\n\r\n"},
      {"more than the buffer", 200, true, nullptr, 3000, false,
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           std::string(3000, 'x') + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // The case is captured by reference, which holds because `cases` outlives the server made in
    // each round.
    TestServer srv([&c](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
      if (c.length) w.header().set("Content-Length", c.length);
      if (c.status) {
        HeaderHandover* handover = w.headerHandover();
        EXPECT_NE(handover, nullptr) << c.name;
        if (!handover) co_return HandlerResult::kReturned;
        bool now = handover->writeHeaderHandingOverNow(c.status);
        EXPECT_EQ(now, c.statusNow) << c.name;
        // A refusal must leave everything untouched, so that the awaited call can do the whole
        // job. For the 103 it sends the interim response, after which a final status is still to
        // come.
        if (!now) co_await w.writeHeader(c.status);
        // Once the final status is out, another is not taken in place.
        if (c.statusNow) {
          EXPECT_FALSE(handover->writeHeaderHandingOverNow(200)) << c.name;
        }
      }
      std::string body(c.bytes, 'x');
      IoResult r;
      // `r` is looked at only when the call returned true. On false the complete body is written
      // again by the awaited form, so the in-place attempt must not have taken any part of it;
      // otherwise the bytes would appear twice in the answer.
      bool now = w.writeNow(body, r);
      EXPECT_EQ(now, c.writeNow) << c.name;
      if (now) {
        EXPECT_EQ(r.n, body.size()) << c.name;
        EXPECT_FALSE(r.err) << c.name;
      } else {
        // The awaited write is where the special cases happen. Two bytes against a declared length
        // of 1 are refused, so the answer has no body and closes, and 3000 bytes exceed the buffer
        // and leave as one chunk, bb8 in hex.
        co_await writeString(w, body);
      }
      co_return HandlerResult::kReturned;
    });
    Client cl(srv.port());
    cl.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(readResponse(cl, c.want), c.want) << c.name;
  }
}

TEST(FrontServer, InterimResponses) {
  TestServer srv([](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
    w.header().add("Link", "</a.css>; rel=preload");
    // A length describes the final body and has no place in an interim response, so the expected
    // 103 carries the Link field but not this one.
    w.header().set("Content-Length", "99");
    co_await w.writeHeader(103);
    // The header map is shared by interim and final responses. Without clearing it, Link and the
    // length of 99 would be carried into the final answer, which has only 2 bytes.
    w.header().clear();
    co_await writeString(w, "OK");
    co_return HandlerResult::kReturned;
  });
  Client c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string want =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + std::string(kOk);
  EXPECT_EQ(readResponse(c, want), want);
  // HTTP/1.0 clients cannot tell interim from final responses: they get only the final one.
  Client old(srv.port());
  old.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(maskDate(old.readAll()), kOk);
}

TEST(FrontServer, Trailers) {
  struct Case {
    const char* name;
    HandlerFn handler;
    std::string want;
  } cases[] = {
      {"announced, after a flush",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         // The names are announced before the head goes out, and the values set after the flush
         // are sent behind the final zero chunk. Matching ignores case (`x-count` finds
         // `X-Count`), and the trailer lines come out sorted by name, not in the announced order.
         w.header().set("Trailer", "X-Sum, x-count");
         co_await writeString(w, "data");
         co_await findFacility<Flusher>(&w)->flush();
         w.header().set("X-Sum", "42");
         w.header().set("X-Count", "1");
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nTrailer: X-Sum, x-count\r\nDate: *\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n0\r\nX-Count: "
       "1\r\nX-Sum: 42\r\n\r\n"},
      {"announced, small body still chunked",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         // Four bytes would normally get a Content-Length, but a body framed by its length has no
         // room for trailers, so announcing one forces chunks.
         w.header().set("Trailer", "X-Sum");
         co_await writeString(w, "data");
         w.header().set("X-Sum", "42");
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nDate: *\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n0\r\nX-Sum: "
       "42\r\n\r\n"},
      {"unannounced",
       [](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
         co_await writeString(w, "data");
         co_await findFacility<Flusher>(&w)->flush();
         // This field was not announced and the head is already gone. The prefix marks it as a
         // trailer; it is removed before sending, so the client sees plain `X-Late`.
         w.header().addRaw(std::string(kTrailerPrefix) + "X-Late", "yes");
         co_return HandlerResult::kReturned;
       },
       "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n0\r\nX-Late: yes\r\n\r\n"},
  };
  for (auto& c : cases) {
    TestServer srv(c.handler);
    Client cl(srv.port());
    cl.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(readResponse(cl, c.want), c.want) << c.name;
    // Nothing may follow the blank line that ends the trailers; the comparison above covers only
    // the expected bytes.
    EXPECT_TRUE(cl.quiet(100)) << c.name;
  }
}

TEST(FrontServer, AbortClosesAtOnceWithoutDiagnostic) {
  // Declared outside the block that holds the server, so the server is gone before the text is
  // read, and anything it logged while shutting down would be caught as well.
  StderrCapture err;
  {
    TestServer srv([](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
      co_await writeString(w, "part");
      co_await findFacility<Flusher>(&w)->flush();
      // This write is still in the buffer when the handler aborts, and it is dropped. The closing
      // zero chunk is missing too, which is how the client can tell a body cut short from a
      // complete one.
      co_await writeString(w, "never sent");
      co_return HandlerResult::kAborted;
    });
    Client c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(maskDate(c.readAll()),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Transfer-Encoding: chunked\r\n\r\n4\r\npart\r\n");
  }
  EXPECT_EQ(err.text(), "");
}

TEST(FrontServer, StatusDiagnostics) {
  StderrCapture err;
  TestServer srv([](ResponseWriter& w, Request& r) -> awaitable<HandlerResult> {
    if (r.url.path == "/twice") {
      co_await w.writeHeader(200);
      // The second status is logged and otherwise ignored: the client still gets the 200.
      co_await w.writeHeader(500);
    } else {
      // An invalid length is reported and left out, and the server then computes its own, so the
      // answer equals that of a handler that set nothing. In the log the value is quoted, with its
      // inner quote escaped.
      w.header().set("Content-Length", "12\"x");
    }
    co_await writeString(w, "OK");
    co_return HandlerResult::kReturned;
  });
  Client c(srv.port());
  c.send("GET /twice HTTP/1.1\r\nHost: a\r\n\r\nGET /badlength HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string want = std::string(kOk) + std::string(kOk);
  EXPECT_EQ(readResponse(c, want), want);
  std::string text = err.text();
  EXPECT_NE(text.find("http: superfluous response.WriteHeader call from "), std::string::npos)
      << text;
  EXPECT_NE(text.find("(http_server_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("http: invalid Content-Length of \"12\\\"x\"\n"), std::string::npos) << text;
  // Each line carries the date and time prefix.
  EXPECT_TRUE(text.size() > 20 && text[4] == '/' && text[7] == '/' && text[10] == ' ' &&
              text[13] == ':' && text[16] == ':')
      << text;
}

// A handler that takes the connection over, echoing what the server had read ahead and then
// one more byte from the raw socket.
awaitable<HandlerResult> takeOver(ResponseWriter& w, Request&) {
  Hijacker* hj = findFacility<Hijacker>(&w);
  Result<Hijacked> h = co_await hj->hijack();
  if (!h) co_return HandlerResult::kReturned;
  // A connection can be taken over only once. The error text of this second attempt is put into
  // the output, so the client's comparison checks it.
  Result<Hijacked> again = co_await hj->hijack();
  co_await w.writeHeader(200);  // logged, not sent
  // After the take-over the server writes nothing more, so the handler has to produce the status
  // line itself. `readBuffer` holds bytes that the server had already received beyond the request;
  // they can no longer be read from the socket and would be lost if ignored.
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n\r\nbuffered=" + h->readBuffer +
                    " second=" + (again ? std::string("ok") : again.error().text()) + " raw=";
  co_await h->writer->write(out);
  co_await h->writer->flush();
  char c;
  // Reads from the socket directly, past any buffer of the server. `as_tuple` returns a failure as
  // a value instead of throwing, so it can be reported to the client as `error`.
  auto [ec, n] =
      co_await h->socket->async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  std::string tail = ec ? "error" : std::string(1, c);
  co_await h->writer->write(tail);
  co_await h->writer->flush();
  // `h` owns the socket now, and it is destroyed with this coroutine's frame. That is what closes
  // the connection the client sees ending.
  co_return HandlerResult::kReturned;
}

TEST(FrontServer, TakeOver) {
  StderrCapture err;
  TestServer srv(takeOver);
  Client c(srv.port());
  // `EARLY` travels in the same send as the head, so the server has it before the handler runs and
  // must pass it on through the read buffer.
  c.send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nEARLY");
  std::string want =
      "HTTP/1.1 101 Switching Protocols\r\n\r\nbuffered=EARLY second=http: connection has been "
      "hijacked raw=";
  EXPECT_EQ(c.read(want.size()), want);
  c.send("Z");
  EXPECT_EQ(c.read(1), "Z");
  // The server leaves the connection alone: nothing more arrives, and it is not closed by it
  // until the handler's socket goes.
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(err.waitFor("http: response.WriteHeader on hijacked connection from "));
  // The log line names the function that made the superfluous call, which is why the handler is a
  // named function here.
  EXPECT_NE(err.text().find("takeOver"), std::string::npos) << err.text();
}

// The first request's wait for the client is still pending when the second one takes the
// connection over; the bytes after the take-over are the new owner's alone.
TEST(FrontServer, TakeOverAfterPipelinedRequest) {
  StderrCapture err;
  TestServer srv([](ResponseWriter& w, Request& r) -> awaitable<HandlerResult> {
    if (r.url.path != "/first") co_return co_await takeOver(w, r);
    co_await writeString(w, "OK");
    co_return HandlerResult::kReturned;
  });
  Client c(srv.port());
  c.send(
      "GET /first HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\nUpgrade: x\r\n"
      "Connection: Upgrade\r\n\r\n");
  std::string want = std::string(kOk) +
                     "HTTP/1.1 101 Switching Protocols\r\n\r\nbuffered= second=http: connection "
                     "has been hijacked raw=";
  EXPECT_EQ(readResponse(c, want), want);
  // Sent only after the take-over has been seen to finish. If the server's own wait swallowed this
  // byte, the handler would go on waiting and the echo would never come.
  c.send("Z");
  EXPECT_EQ(c.read(1), "Z");
  EXPECT_TRUE(c.closed());
}

// Socket options and descriptor flags of an accepted connection, read through a take-over.
TEST(FrontServer, AcceptedSocketOptions) {
  TestServer srv([](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
    Result<Hijacked> h = co_await findFacility<Hijacker>(&w)->hijack();
    int fd = h->socket->native_handle();
    auto opt = [fd](int level, int name) {
      // Starting at -1 keeps a failed call from passing for one of the expected numbers.
      int v = -1;
      socklen_t len = sizeof v;
      ::getsockopt(fd, level, name, &v, &len);
      return std::to_string(v);
    };
    std::string out =
        "keepalive=" + opt(SOL_SOCKET, SO_KEEPALIVE) + " idle=" + opt(IPPROTO_TCP, TCP_KEEPIDLE) +
        " interval=" + opt(IPPROTO_TCP, TCP_KEEPINTVL) + " count=" + opt(IPPROTO_TCP, TCP_KEEPCNT) +
        " nodelay=" + (opt(IPPROTO_TCP, TCP_NODELAY) != "0" ? "1" : "0") +
        " cloexec=" + ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) ? "1" : "0");
    co_await h->writer->write(out);
    co_await h->writer->flush();
    co_return HandlerResult::kReturned;
  });
  Client c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The keep-alive values bound how long a vanished peer goes unnoticed: 15 seconds of silence,
  // then 9 probes 15 seconds apart, so 150 seconds in all.
  EXPECT_EQ(c.readAll(), "keepalive=1 idle=15 interval=15 count=9 nodelay=1 cloexec=1");
}

// A handler that waits (bounded) for its request's cancellation and then sets `fired`; a
// request for `answerAt` is answered at once.
HandlerFn untilCancelled(std::shared_ptr<std::promise<void>> fired, std::string answerAt = "") {
  return [fired, answerAt](ResponseWriter&, Request& r) -> awaitable<HandlerResult> {
    if (!answerAt.empty() && r.requestUri == answerAt) co_return HandlerResult::kReturned;
    asio::steady_timer wait(co_await asio::this_coro::executor,
                            kodaru::testing::scaled(std::chrono::seconds(10)));
    // The callback refers to the timer in this coroutine's frame. Cancelling the timer ends the
    // wait below early; without a cancellation the timer runs out and the handler returns anyway,
    // so a failing test does not hang.
    r.cancel->onFire([&wait] { wait.cancel(); });
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait ends both on cancellation and on expiry, so the token is asked which one it was. An
    // expired timer must leave the promise unset.
    if (r.cancel->fired()) fired->set_value();
    co_return HandlerResult::kReturned;
  };
}

TEST(FrontServer, CancellationWhenTheClientLeaves) {
  auto fired = std::make_shared<std::promise<void>>();
  TestServer srv(untilCancelled(fired));
  {
    Client c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    // Gives the request time to reach the handler and shows that it is still waiting there. The
    // client then leaves at the end of the block, while the handler is running.
    EXPECT_TRUE(c.quiet(100));
  }
  EXPECT_EQ(fired->get_future().wait_for(kodaru::testing::scaled(std::chrono::seconds(5))),
            std::future_status::ready);
}

// Bytes and the end of the stream that arrive together, on a connection that has already
// answered a request: the end must still be seen (a read that returns the bytes does not say
// it), whether it ends a partial head, follows a whole request, or comes while a handler runs.
TEST(FrontServer, EndOfStreamArrivingWithBytes) {
  std::atomic<int> calls = 0;
  TestServer srv(okHandler(&calls));
  {
    Client c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(readResponse(c, kOk), kOk);
    // The partial head and the end of the stream are sent back to back, so that the server may
    // well find both at once on a connection that is already in use.
    c.send("GET / HTTP/1.1\r\nHo");
    c.shutdownWrite();
    EXPECT_EQ(c.readAll(), refusalResponse(Refusal::kBadRequest));
  }
  {
    Client c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(readResponse(c, kOk), kOk);
    c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    c.shutdownWrite();
    EXPECT_EQ(readResponse(c, kOk), kOk);
    EXPECT_TRUE(c.closed());
  }
  // One call from the first connection and two from the second; the cut-off head is not counted.
  EXPECT_EQ(calls, 3);

  auto fired = std::make_shared<std::promise<void>>();
  TestServer waiting(untilCancelled(fired, "/first"));
  Client c(waiting.port());
  c.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
  // A single byte is enough to know that the first request has been answered. The second one is
  // then sent on a connection that has already been used, and its handler is the one left waiting.
  EXPECT_NE(c.read(1), "");
  c.send("GET /second HTTP/1.1\r\nHost: a\r\n\r\n");
  c.shutdownWrite();
  EXPECT_EQ(fired->get_future().wait_for(kodaru::testing::scaled(std::chrono::seconds(5))),
            std::future_status::ready);
}

// A reset that arrives together with the last bytes (before the server reads them) raises no
// event of its own: a connection left waiting for the rest of a head would keep its descriptor
// for ever. Case 1 is a fresh connection, case 2 one that has answered a request.
TEST(FrontServer, ResetArrivingWithBytesFreesTheConnection) {
  TestServer srv(okHandler());
  // Walking the directory opens a descriptor of its own, which is listed too. It is there in each
  // count, so it cancels out when two counts are compared.
  auto openDescriptors = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // Connections still in the listener's queue hold no descriptor here yet: the count says
  // something only once the queue is empty (its length is rx_queue of the listening socket).
  auto acceptQueueEmpty = [port = srv.port()] {
    std::ifstream tcp("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::string line;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state, queues;
      fields >> slot >> address >> remote >> state >> queues;
      // State `0A` is a listening socket. The queue column has the form `tx:rx`, so the part
      // behind the colon is the number of connections still waiting to be accepted.
      if (address == local && state == "0A")
        return queues.substr(queues.find(':') + 1) == "00000000";
    }
    return false;
  };
  for (bool answeredFirst : {false, true}) {
    SCOPED_TRACE(answeredFirst ? "after a request" : "fresh connection");
    // Taken while the server is up but no client of this round exists, so any excess later on is a
    // connection that was not released.
    const size_t before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
      Client c(srv.port());
      if (answeredFirst) {
        c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(readResponse(c, kOk), kOk);
      }
      c.send("GET / HTTP/1.1\r\nHo");
      c.reset();
    }
    const auto deadline =
        std::chrono::steady_clock::now() + kodaru::testing::scaled(std::chrono::seconds(5));
    // The queue is checked first, because a low descriptor count means nothing while connections
    // are still waiting there. Fewer descriptors than before are fine too, since something older
    // may have been released meanwhile.
    auto settled = [&] { return acceptQueueEmpty() && openDescriptors() <= before; };
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checked one by one after the loop, so a timeout shows whether the queue or the descriptors
    // were the problem.
    EXPECT_TRUE(acceptQueueEmpty());
    EXPECT_LE(openDescriptors(), before);
  }

  // A whole request and the reset together: the handler's request is cancelled at once, not
  // when its answer would meet the reset.
  for (int i = 0; i < 5; ++i) {
    auto fired = std::make_shared<std::promise<void>>();
    TestServer waiting(untilCancelled(fired));
    Client c(waiting.port());
    c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    c.reset();
    EXPECT_EQ(fired->get_future().wait_for(kodaru::testing::scaled(std::chrono::seconds(5))),
              std::future_status::ready)
        << "round " << i;
  }
}

TEST(FrontServer, IdleConnectionStaysOpen) {
  TestServer srv(okHandler());
  Client c(srv.port());
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readResponse(c, kOk), kOk);
  // A full second of silence: the server must neither close an idle connection nor send anything
  // on it, and the next request must be served as usual.
  EXPECT_TRUE(c.quiet(1000));
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readResponse(c, kOk), kOk);
}

TEST(FrontServer, ListenFailureText) {
  TestServer srv(okHandler());
  FnHandler h(okHandler());
  std::string address = "127.0.0.1:" + std::to_string(srv.port());
  // Uses the address that `srv` is still listening on, so binding must fail. `listenAndServe` then
  // returns the error at once instead of serving.
  Server second(address, h);
  EXPECT_EQ(second.listenAndServe().text(),
            "listen tcp " + address + ": bind: address already in use");
}

TEST(FrontServer, TemporaryAcceptFailureBacksOff) {
  StderrCapture err;
  TestServer srv(okHandler());
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // The client's socket exists before the limit drops to the lowest free descriptor: then
  // connecting needs no new descriptor, and the server's accept has none left.
  Client c(srv.port(), false);
  // `dup` returns the lowest free descriptor number. The limit is one above the highest number
  // allowed, so setting it to this value leaves only numbers that are in use. If 12 were the
  // lowest free one, only 0 to 11 would remain, and all of them are taken.
  int probe = ::dup(0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  c.connect();
  // The 10ms line belongs to the second failure in a row, so waiting for it covers the first retry
  // and the doubling of the delay. The limit is restored before the result is checked, so that the
  // rest of the test can open descriptors again.
  bool logged = err.waitFor("; retrying in 10ms");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(logged);
  std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(srv.port()) +
                       ": accept4: too many open files; retrying in ";
  EXPECT_NE(err.text().find(prefix + "5ms\n"), std::string::npos) << err.text();
  // The connection stayed in the listener's queue during the failures. Once descriptors are
  // available again it is accepted and answered normally, without the client reconnecting.
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readResponse(c, kOk), kOk) << err.text();
}

// Bodies pass through byte for byte: a handler echoing a large upload as it reads it, for
// both framings, with the client sending and reading at the same time.
// Writes far larger than the socket takes at once, of sizes that straddle the response buffer,
// so that sends are cut short in the middle of one piece (head, buffered bytes, new bytes,
// chunk framing) and resume there.
TEST(FrontServer, WritesLargerThanTheSocketTakes) {
  // 2047 and 2049 lie on either side of the 2048-byte buffer, and the small sizes before and after
  // large ones mix buffered with direct writes. Together they come to 4268410 bytes.
  static constexpr size_t kSizes[] = {1, 2047, 2049, 70001, (1 << 20) + 3, 5, 3 << 20};
  std::string payload;
  for (size_t size : kSizes) {
    // The pattern repeats every 251 bytes. As 251 is prime and divides none of the buffer or chunk
    // sizes, a block that is lost, repeated or shifted by such a size shows up in the comparison.
    for (size_t i = 0; i < size; ++i)
      payload.push_back(static_cast<char>((payload.size() * 7) % 251));
  }
  for (bool declared : {false, true}) {
    // Runs once with a declared length and once without, so both ways of framing are cut short by
    // the socket.
    TestServer srv([&payload, declared](ResponseWriter& w, Request&) -> awaitable<HandlerResult> {
      if (declared) w.header().set("Content-Length", std::to_string(payload.size()));
      size_t at = 0;
      for (size_t size : kSizes) {
        co_await w.write(std::span<const char>(payload.data() + at, size));
        at += size;
      }
      co_return HandlerResult::kReturned;
    });
    // A small receive window keeps the server's sends short.
    Client c(srv.port(), false);
    // Set before connecting, because the receive window is agreed on when the connection is made;
    // a later change would not reliably keep it small.
    int window = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    c.connect();
    c.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string response = c.readAll(20000);
    size_t headEnd = response.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string_view rest = std::string_view(response).substr(headEnd + 4);
    std::string body;
    if (declared) {
      body = rest;
    } else {
      kodaru::http::ChunkedDecoder decoder;
      // Each step hands back some decoded data and the number of input bytes it used up, which are
      // then cut off the front. The loop ends at the final chunk or when the input runs out, and
      // the check after it tells the two apart.
      while (!rest.empty() && !decoder.done()) {
        auto step = decoder.decode(rest);
        ASSERT_TRUE(step) << step.error().text();
        body.append(step->data);
        rest.remove_prefix(step->consumed);
      }
      EXPECT_TRUE(decoder.done());
    }
    // Compared inside `EXPECT_TRUE` so that a failure prints only the size; `EXPECT_EQ` would
    // print both bodies of several megabytes.
    EXPECT_TRUE(body == payload) << "declared=" << declared << " got " << body.size() << " bytes";
  }
}

TEST(FrontServer, LargeBodiesPassThroughIntact) {
  TestServer srv([](ResponseWriter& w, Request& r) -> awaitable<HandlerResult> {
    std::vector<char> buf(3000);
    while (true) {
      IoResult res = co_await r.body->read(buf);
      // Written before `err` is checked, since the last read may bring bytes along with the end of
      // the body.
      if (res.n > 0) co_await w.write(std::span<const char>(buf.data(), res.n));
      if (res.err) break;
    }
    co_return HandlerResult::kReturned;
  });
  std::string payload;
  unsigned seed = 7;
  for (int i = 0; i < 1 << 20; ++i) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The unsigned
    // arithmetic wraps around by definition, and the shift skips the low bits, which repeat after
    // short periods in such a generator.
    seed = seed * 1103515245 + 12345;
    payload.push_back(static_cast<char>(seed >> 16));
  }
  for (bool chunked : {false, true}) {
    std::string request = "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    if (chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      size_t pos = 0;
      // The sizes run 1, 4, 13, 40, 121 and so on. The remainder plus one keeps them between 1 and
      // 70001, so no chunk is ever empty, which would end the body early; `min` cuts the last one
      // to what is left.
      for (size_t size = 1; pos < payload.size(); size = size * 3 % 70001 + 1) {
        size_t n = std::min(size, payload.size() - pos);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        request += line + payload.substr(pos, n) + "\r\n";
        pos += n;
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
    }
    Client c(srv.port());
    // The handler echoes while it is still reading. If the client sent everything before it read
    // anything, the buffers in both directions could fill up and each side would wait for the
    // other, so the sending gets its own thread.
    std::thread sender([&] { c.send(request); });
    std::string response = c.readAll(20000);
    sender.join();
    size_t headEnd = response.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The echo sets no length and outgrows the response buffer, so the answer is chunked whichever
    // framing the request had.
    EXPECT_NE(response.find("Transfer-Encoding: chunked"), std::string::npos);
    kodaru::http::ChunkedDecoder decoder;
    std::string_view rest = std::string_view(response).substr(headEnd + 4);
    std::string body;
    while (!rest.empty() && !decoder.done()) {
      auto step = decoder.decode(rest);
      ASSERT_TRUE(step) << step.error().text();
      body.append(step->data);
      rest.remove_prefix(step->consumed);
    }
    EXPECT_TRUE(decoder.done()) << chunked;
    EXPECT_TRUE(body == payload) << "chunked=" << chunked << " got " << body.size() << " bytes";
  }
}

// Garbage on some connections never disturbs another one.
TEST(FrontServer, BadInputLeavesOthersAlone) {
  TestServer srv(okHandler());
  // Connected before any of the garbage is sent and used only after all of it, so it lives through
  // every bad connection.
  Client steady(srv.port());
  unsigned seed = 12345;
  for (int i = 0; i < 50; ++i) {
    Client bad(srv.port());
    std::string junk;
    for (int j = 0; j < 200; ++j) {
      seed = seed * 1103515245 + 12345;
      junk.push_back(static_cast<char>(seed >> 16));
    }
    // Every second round starts with a valid request line, so that the garbage gets as far as the
    // header fields instead of failing on the first line.
    if (i % 2) junk = "GET / HTTP/1.1\r\n" + junk;
    bad.send(junk);
    bad.shutdownWrite();
    std::string answer = bad.readAll();
    // What exactly is refused depends on the bytes, so any error status will do, and so will no
    // answer. A success would mean that garbage was taken for a request.
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 4") ||
                answer.starts_with("HTTP/1.1 5"))
        << answer;
  }
  steady.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readResponse(steady, kOk), kOk);
}

}  // namespace
}  // namespace kodaru::http::testing
