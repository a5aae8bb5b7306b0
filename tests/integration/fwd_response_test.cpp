// What the client gets: interim responses, final responses with bodies and trailers, the
// flush policy, gzip, the error answer and the abort on a failed body relay.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "forwarding.hpp"
#include "integration/chunked_wire.hpp"
#include "integration/fwd_test_support.hpp"
#include "support/gzip.hpp"

namespace kodaru::http::testing {
namespace {

using Events = std::vector<std::string>;

using kodaru::testing::gzipBytes;

// One forwarding against a scripted upstream, with its own pool.
struct Forwarding {
  explicit Forwarding(ScriptedUpstream::Script script) : up(std::move(script)) {
    // Made in the body because it needs the port of the running upstream and the transport, both
    // of which are members constructed by then.
    fwd = std::move(newForwarder(up.port(), transport).value());
  }
  // Blocks until the exchange is over. Repeated calls share the loop and the pool, which is what
  // lets a test see whether a connection was reused.
  std::optional<HandlerResult> run(Request& r, FakeWriter& w) { return runHandler(io, *fwd, w, r); }
  // Declared in this order so that the pool closes its connections on io before io goes,
  // and the upstream's scripts see them closed before it is joined.
  ScriptedUpstream up;
  boost::asio::io_context io;
  Transport transport;
  // Declared last and so destroyed first, before the transport it was built on.
  std::unique_ptr<ReverseProxy> fwd;
};

// Lines written to standard error while fn runs, without their date prefix.
template <class Fn>
std::vector<std::string> stderrLines(Fn fn) {
  ::testing::internal::CaptureStderr();
  // Runs on the calling thread while standard error is captured; fn hands its own results out
  // through the variables it refers to.
  fn();
  std::string all = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    // Without a final newline nl is npos, and the huge count that results is cut by substr to the
    // rest of the text, so an unfinished last line is kept.
    std::string line = all.substr(start, nl - start);
    // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    // The npos case must be told apart: npos + 1 wraps to 0, and the loop would start over without
    // end.
    start = nl == std::string::npos ? all.size() : nl + 1;
  }
  return lines;
}

// Sends the same compressed answer to two clients over one connection. The first did not ask for
// gzip, so the forwarder asks on its own account and unpacks the body; the second asked itself and
// must get the bytes untouched.
TEST(ForwardedResponse, GzipDecompressedForClientsThatDidNotAsk) {
  std::string plain(100000, 'x');
  // Changes every seventh byte, giving a, h, o, v, c and so on, so the text is not one long run in
  // which lost or swapped pieces could go unnoticed.
  for (size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>('a' + i % 26);
  std::string gz = gzipBytes(plain);
  Recorder rec;
  Forwarding f([&](TestConn& c, int) {
    while (true) {
      std::string head = c.readHead();
      // The connection is kept for the second request, so the script ends only when no further
      // head arrives.
      if (head.empty()) return;
      rec.add(head);
      c.send(
          "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Type: text/plain\r\n"
          "Content-Length: " +
          std::to_string(gz.size()) + "\r\n\r\n" + gz);
    }
  });
  {
    Request r = makeRequest("GET", "/");
    FakeWriter w;
    ASSERT_EQ(f.run(r, w), HandlerResult::kReturned);
    EXPECT_EQ(w.body, plain);
    Events ev = w.log.all();
    // The least there can be is the head, its flush, one write and its flush. Stopping here also
    // guards the indexing below.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[0], "status 200 Content-Type=text/plain") << "no Content-Encoding, no length";
    EXPECT_EQ(ev[1], "flush") << "head flushed at once";
    // From the third event on, writes and flushes must alternate. How many pairs there are is left
    // open, since it depends on how the unpacked data is cut.
    for (size_t i = 2; i < ev.size(); i += 2) {
      EXPECT_TRUE(ev[i].starts_with("write ")) << i;
      ASSERT_LT(i + 1, ev.size());
      EXPECT_EQ(ev[i + 1], "flush") << "every write flushed";
    }
  }
  {
    Request r = makeRequest("GET", "/");
    r.header.add("Accept-Encoding", "gzip");
    FakeWriter w;
    ASSERT_EQ(f.run(r, w), HandlerResult::kReturned);
    EXPECT_EQ(w.body, gz) << "compressed bytes as sent";
    Events ev = w.log.all();
    EXPECT_EQ(ev[0], "status 200 Content-Encoding=GZIP Content-Length=" +
                         std::to_string(gz.size()) + " Content-Type=text/plain");
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "flush"), 0) << "declared length: no flush";
  }
  EXPECT_TRUE(rec.at(0).ends_with("Accept-Encoding: gzip\r\n\r\n"));
  // The place of the field tells who set it: the client's own stands in name order before
  // X-Forwarded-For, while the one the forwarder added to the first request came at the very end.
  EXPECT_TRUE(rec.at(1).find("Accept-Encoding: gzip\r\nX-Forwarded-For") != std::string::npos);
  EXPECT_EQ(f.up.connections(), 1) << "the decompressed body was read to its end and reused";
}

TEST(ForwardedResponse, EventStreamFlushedPerWriteHeadFirst) {
  // Declared before the forwarding because the script waits on this writer's log; the upstream is
  // then gone before the log is.
  FakeWriter w;
  Forwarding f([&](TestConn& c, int) {
    c.readHead();
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    // Nothing of the body is sent until the client has the head.
    if (!w.log.waitFor("flush")) return;
    // The chunk size is b because "data: one" and its two newlines make 11 bytes. The second event
    // is held back until the first was written to the client, so a forwarder that waited for more
    // data would fail here.
    c.send("b\r\ndata: one\n\n\r\n");
    if (!w.log.waitFor("write data: one\n\n")) return;
    c.send("b\r\ndata: two\n\n\r\n0\r\n\r\n");
  });
  Request r = makeRequest("GET", "/events");
  ASSERT_EQ(f.run(r, w), HandlerResult::kReturned);
  // The type is recognised despite its capitals and its charset parameter, and it reaches the
  // client spelled as the upstream sent it.
  EXPECT_EQ(w.log.all(),
            (Events{"status 200 Content-Type=Text/Event-Stream; charset=utf-8", "flush",
                    "write data: one\n\n", "flush", "write data: two\n\n", "flush"}));
}

// Compares the whole event list, so a flush too many fails just as a missing one does. A body of
// unknown length and an event stream are flushed after the head and after each write; a plain body
// of declared length is not flushed at all.
TEST(ForwardedResponse, FlushModeByTypeAndLength) {
  struct Case {
    const char* what;
    std::string response;
    Events want;
  } cases[] = {
      {"event stream of declared length is still flushed",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 3\r\n\r\nabc",
       {"status 200 Content-Length=3 Content-Type=text/event-stream", "flush", "write abc",
        "flush"}},
      {"declared length: the front server coalesces",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
       {"status 200 Content-Length=3 Content-Type=text/plain", "write abc"}},
      {"204 has a length of zero and no body",
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
       {"status 204 X-A=1"}},
      {"body until close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc",
       {"status 200", "flush", "write abc", "flush"}},
  };
  for (const auto& c : cases) {
    Forwarding f([&](TestConn& conn, int) {
      conn.readHead();
      conn.send(c.response);
      // This answer declares no length, so only the end of the connection ends its body. The
      // others are complete by themselves.
      if (c.response.find("Connection: close") != std::string::npos) conn.close();
    });
    Request r = makeRequest("GET", "/");
    FakeWriter w;
    ASSERT_EQ(f.run(r, w), HandlerResult::kReturned) << c.what;
    EXPECT_EQ(w.log.all(), c.want) << c.what;
  }
}

TEST(ForwardedResponse, InterimResponsesRelayedBeforeTheFinalOne) {
  Forwarding f([&](TestConn& c, int) {
    c.readHead();
    // Both interim heads and the final answer leave in one send, so the forwarder has to find
    // three heads in data that may arrive together and keep what follows each.
    c.send(
        "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </a.js>; rel=preload\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Request r = makeRequest("GET", "/");
  FakeWriter w;
  ASSERT_EQ(f.run(r, w), HandlerResult::kReturned);
  EXPECT_EQ(w.log.all(), (Events{"interim 103 Link=</s.css>; rel=preload",
                                 "interim 103 Link=</a.js>; rel=preload",
                                 "status 200 Content-Length=2", "write ok"}));
  // The fields of an interim response belong to it alone and must not carry over into the final
  // header.
  EXPECT_FALSE(w.finalHeader().has("Link"));
}

TEST(ForwardedResponse, ExpectContinueRelayedOrTimedOut) {
  // The user's server answers the expectation: the client gets that 100, then its body is
  // read (which takes the place of the front server's own 100).
  {
    Recorder rec;
    Forwarding f([&](TestConn& c, int) {
      rec.add(c.readHead());
      c.send("HTTP/1.1 100 Continue\r\n\r\n");
      // The five bytes are awaited only after the 100 went out; the event list below shows that
      // the body was not touched before.
      rec.add(c.readN(5));
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    FakeWriter w;
    // The body writes to the same log as the writer, which makes the order of reading the body and
    // relaying the 100 visible.
    StringBody body("hello", &w.log);
    Request r = makeRequest("PUT", "/u");
    r.header.add("Expect", "100-continue");
    r.body = &body;
    r.contentLength = 5;
    ASSERT_EQ(f.run(r, w), HandlerResult::kReturned);
    EXPECT_EQ(w.log.all(), (Events{"interim 100", "body read", "status 200 Content-Length=0"}));
    EXPECT_NE(rec.at(0).find("Expect: 100-continue\r\n"), std::string::npos);
    EXPECT_EQ(rec.at(1), "hello");
  }
  // A silent user's server: the body goes out after a second anyway.
  {
    Recorder rec;
    // Set on the script's side before it answers, and read by the test only after the run has
    // received that answer.
    std::chrono::steady_clock::duration waited{};
    Forwarding f([&](TestConn& c, int) {
      rec.add(c.readHead());
      auto start = std::chrono::steady_clock::now();
      rec.add(c.readN(5));
      waited = std::chrono::steady_clock::now() - start;
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    FakeWriter w;
    StringBody body("hello", &w.log);
    Request r = makeRequest("PUT", "/u");
    r.header.add("Expect", "100-continue");
    r.body = &body;
    r.contentLength = 5;
    ASSERT_EQ(f.run(r, w), HandlerResult::kReturned);
    EXPECT_EQ(w.log.all(), (Events{"body read", "status 200 Content-Length=0"}));
    EXPECT_EQ(rec.at(1), "hello");
    // The script starts its clock when the head has arrived, which may be a little after the
    // forwarder began to wait, so the bound is 900 ms and not the full second.
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the body waited for the time-out";
  }
}

// The first request is refused before its body is sent. Its connection is still owed 100000 bytes,
// so a next request put on it could be taken for that body; the second request must open a
// connection of its own.
TEST(ForwardedResponse, EarlyFinalAnswerDoesNotPoisonThePool) {
  Recorder firstConn;
  Forwarding f([&](TestConn& c, int index) {
    c.readHead();
    if (index == 0) {
      // Refuses the body without reading it, keeping the connection open.
      c.send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
      // Recorded only once the connection ends, which can be after the client already has its 413.
      firstConn.add(c.waitClosed() ? "closed by the forwarder" : "left open");
      return;
    }
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  {
    FakeWriter w;
    StringBody body(std::string(100000, 'b'), &w.log);
    Request r = makeRequest("POST", "/upload");
    // The expectation is what holds the body back until the upstream answers, so that the refusal
    // can come before any of it is read.
    r.header.add("Expect", "100-continue");
    r.body = &body;
    r.contentLength = 100000;
    ASSERT_EQ(f.run(r, w), HandlerResult::kReturned);
    EXPECT_EQ(w.status(), 413);
    EXPECT_EQ(w.log.all(), (Events{"status 413 Content-Length=0"})) << "body never read";
  }
  {
    FakeWriter w;
    Request r = makeRequest("GET", "/next");
    ASSERT_EQ(f.run(r, w), HandlerResult::kReturned);
    EXPECT_EQ(w.body, "ok");
  }
  EXPECT_EQ(f.up.connections(), 2) << "the refused exchange's connection was not reused";
  // The first script may still be waiting for the close, so its record can be read only after the
  // scripts have finished.
  ASSERT_TRUE(f.up.waitScriptsDone());
  EXPECT_EQ(firstConn.at(0), "closed by the forwarder");
}

TEST(ForwardedResponse, AnswerBeforeTheWholeBodyStopsTheRequestWriter) {
  Recorder rec;
  Forwarding f([&](TestConn& c, int) {
    c.readHead();
    // Waits for the first ten bytes before answering, so the answer arrives while the forwarder is
    // in the middle of sending the body.
    rec.add(c.readN(10));
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    rec.add(c.waitClosed() ? "closed" : "open");
  });
  StalledBody body("0123456789");
  Request r = makeRequest("POST", "/slow-upload");
  r.body = &body;
  // Declares 1000 bytes while the body supplies ten, so the request can never be completed and the
  // run returns only if its writer is stopped.
  r.contentLength = 1000;
  FakeWriter w;
  ASSERT_EQ(f.run(r, w), HandlerResult::kReturned) << "not held up by the stalled body";
  EXPECT_EQ(w.body, "ok");
  ASSERT_TRUE(f.up.waitScriptsDone());
  EXPECT_EQ(rec.all(), (std::vector<std::string>{"0123456789", "closed"}));
  // The upstream still expects 990 bytes on this connection, so it must be closed and not pooled.
  EXPECT_EQ(f.transport.idleConnections(), 0u);
}

TEST(ForwardedResponse, TrailersAnnouncedAndUnannounced) {
  // Trailers are looked at twice: statusEvent is what the client saw with the head, and after is
  // the header set once the body is done. An announced name that never arrives, such as X-Missing,
  // stays only in the Trailer field, whose names come out capitalised and sorted.
  struct Case {
    const char* what;
    std::string response;
    std::string statusEvent;
    std::vector<std::pair<std::string, std::string>> after;  // trailer fields in the set
  } cases[] = {
      {"announced trailers under their own names",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, X-Missing\r\n\r\n"
       "2\r\nok\r\n0\r\nX-Sum: 42\r\n\r\n",
       "status 200 Trailer=X-Missing, X-Sum",
       {{"Trailer", "X-Missing, X-Sum"}, {"X-Sum", "42"}}},
      {"an unannounced one makes all of them unannounced",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
       "2\r\nok\r\n0\r\nX-Sum: 42\r\nX-Extra: 1\r\n\r\n",
       "status 200 Trailer=X-Sum",
       {{"Trailer", "X-Sum"}, {"Trailer:X-Extra", "1"}, {"Trailer:X-Sum", "42"}}},
      {"trailers without any announcement",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Late: 7\r\n\r\n",
       "status 200",
       {{"Trailer:X-Late", "7"}}},
  };
  for (const auto& c : cases) {
    Forwarding f([&](TestConn& conn, int) {
      conn.readHead();
      conn.send(c.response);
    });
    Request r = makeRequest("GET", "/");
    FakeWriter w;
    ASSERT_EQ(f.run(r, w), HandlerResult::kReturned) << c.what;
    Events ev = w.log.all();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0], c.statusEvent) << c.what;
    EXPECT_EQ(ev.back(), "flush") << c.what << ": flushed so the body goes chunked";
    std::vector<std::pair<std::string, std::string>> got;
    // Flattens the set to one pair per value in its own order, so both a doubled value and a
    // different order would fail. Unannounced trailers show up under the prefix "Trailer:".
    for (const auto& fld : w.finalHeader()) {
      for (const auto& v : fld.values) got.emplace_back(fld.name, v);
    }
    EXPECT_EQ(got, c.after) << c.what;
    EXPECT_EQ(w.body, "ok");
  }
}

// A chunked answer of tiny chunks: the writer gets the same data and trailer, and when the
// chunks arrive together, their data in a few large writes (each flushed, as a body of unknown
// length is) rather than a write and a flush per chunk. Cut anywhere and arriving slowly, it is
// still exact.
TEST(ForwardedResponse, TinyChunksRelayedExactlyAndGathered) {
  struct Case {
    const char* what;
    size_t dataBytes;
    size_t chunkSize;
    std::string ext;
    std::vector<size_t> pieces;  // sizes of the upstream's sends, with pauses; empty: one send
    bool gathered;               // at least 100 data bytes per write on average
  } cases[] = {
      {"4000 one-byte chunks at once", 4000, 1, "", {}, true},
      {"one-byte chunks with extensions", 4000, 1, ";name=\"value\"", {}, true},
      {"chunks of three bytes", 6000, 3, "", {}, true},
      {"cut at every kind of place, arriving slowly", 60, 1, ";e=1", {1, 2, 3, 5, 7, 11}, false},
      {"larger chunks cut across their size lines", 3000, 700, "", {699, 3, 5, 1000}, false},
  };
  for (const auto& c : cases) {
    std::string data = patternedBytes(c.dataBytes);
    Forwarding f([&](TestConn& conn, int) {
      conn.readHead();
      // The trailer is announced in the head, so it is expected below under its plain name, as "
      // Trailer=X-Sum X-Sum=42".
      sendInPieces(conn,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" +
                       chunkedWire(data, c.chunkSize, c.ext, "X-Sum: 42\r\n"),
                   c.pieces);
    });
    Request r = makeRequest("GET", "/");
    FakeWriter w;
    ASSERT_EQ(f.run(r, w), HandlerResult::kReturned) << c.what;
    EXPECT_TRUE(w.body == data) << c.what << ": " << w.body.size() << " bytes";
    EXPECT_EQ(fieldsText(w.finalHeader()), " Trailer=X-Sum X-Sum=42") << c.what;
    Events ev = w.log.all();
    size_t writes = 0;
    for (size_t i = 0; i < ev.size(); ++i) {
      if (!ev[i].starts_with("write ")) continue;
      ++writes;
      // The index is tested first, so a write that ends the list counts as a failure and is not
      // read past.
      EXPECT_TRUE(i + 1 < ev.size() && ev[i + 1] == "flush") << c.what << ": write " << writes;
    }
    if (c.gathered) {
      // Allows 40 writes for 4000 bytes and 60 for 6000, far below one for each chunk received.
      EXPECT_LE(writes * 100, c.dataBytes) << c.what << ": " << writes << " writes";
    }
  }
}

TEST(ForwardedResponse, ErrorAnswers) {
  // Each script breaks the exchange before a usable response head is complete, so nothing has gone
  // to the client yet and a 502 can still be given.
  struct Case {
    const char* what;
    std::function<void(TestConn&)> script;
    std::string line;  // the diagnostic line
  } cases[] = {
      {"closed before any response",
       [](TestConn& c) {
         c.readHead();
         c.close();
       },
       "http: proxy error: read response: EOF"},
      {"closed inside the head",
       [](TestConn& c) {
         c.readHead();
         c.send("HTTP/1.1 200 OK\r\nX-A");
         c.close();
       },
       "http: proxy error: read response: unexpected EOF"},
      {"malformed status line",
       [](TestConn& c) {
         c.readHead();
         c.send("HTTP/1.1 OK\r\n\r\n");
       },
       "http: proxy error: malformed status code \"OK\""},
      {"conflicting lengths",
       [](TestConn& c) {
         c.readHead();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
       },
       "http: proxy error: conflicting Content-Length values"},
      {"head over the size limit",
       [](TestConn& c) {
         c.readHead();
         std::string head = "HTTP/1.1 200 OK\r\nX-Big: ";
         // Fills the head to three bytes short of the limit, so the four bytes of the closing line
         // breaks take it exactly one over.
         head += std::string(kMaxResponseHeadBytes - head.size() - 3, 'a');
         head += "\r\n\r\n";  // one byte over
         c.send(head);
       },
       "http: proxy error: response head larger than 10485760 bytes"},
  };
  for (const auto& c : cases) {
    // Each case has a new pool, so the request travels on a fresh connection and the retry meant
    // for reused ones does not come into play.
    Forwarding f([&](TestConn& conn, int) { c.script(conn); });
    Request r = makeRequest("GET", "/");
    FakeWriter w;
    std::optional<HandlerResult> res;
    auto lines = stderrLines([&] { res = f.run(r, w); });
    ASSERT_EQ(res, HandlerResult::kReturned) << c.what;
    EXPECT_EQ(w.log.all(), (Events{"status 502"})) << c.what;
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.what;
  }
}

TEST(ForwardedResponse, HeadAtTheSizeLimitAndAfterInterims) {
  // Exactly at the limit, after an interim response of its own: the count starts anew.
  Forwarding f([&](TestConn& c, int) {
    c.readHead();
    c.send("HTTP/1.1 103 Early Hints\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n");
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Big: ";
    // Leaves room for the four closing bytes, so the head is exactly as long as the limit allows.
    // Together with the interim's thousand and more bytes it would be over, so a count shared
    // between the two would fail.
    head += std::string(kMaxResponseHeadBytes - head.size() - 4, 'a');
    head += "\r\n\r\n";
    // The body follows in the same send but is not part of the head, so it must not count towards
    // the limit.
    c.send(head + "ok");
  });
  Request r = makeRequest("GET", "/");
  FakeWriter w;
  ASSERT_EQ(f.run(r, w), HandlerResult::kReturned);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "ok");
}

TEST(ForwardedResponse, UpstreamStoppedGives502) {
  boost::asio::io_context io;
  Transport transport;
  int port = closedPort();
  auto fwd = newForwarder(port, transport);
  // The second round shows that a failed dial leaves the forwarder usable and gives the same
  // answer and the same line again.
  for (int i = 0; i < 2; ++i) {
    Request r = makeRequest("GET", "/");
    FakeWriter w;
    std::optional<HandlerResult> res;
    auto lines = stderrLines([&] { res = runHandler(io, **fwd, w, r); });
    ASSERT_EQ(res, HandlerResult::kReturned);
    EXPECT_EQ(w.log.all(), (Events{"status 502"}));
    EXPECT_TRUE(w.body.empty());
    EXPECT_EQ(lines,
              std::vector<std::string>{"http: proxy error: dial tcp 127.0.0.1:" +
                                       std::to_string(port) + ": connect: connection refused"});
  }
}

// In these cases the 200 has already gone to the client when the relay fails, so no 502 is
// possible and the exchange has to end as aborted. bodySeen is what reached the writer before
// that: "hello" and the two bytes "wo" of a chunk of three make "hellowo".
TEST(ForwardedResponse, BodyRelayFailuresAbort) {
  struct Case {
    const char* what;
    std::string response;
    bool failClientWrites;
    std::vector<std::string> lines;
    std::string bodySeen;
  } cases[] = {
      {"death in the middle of a chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nwo",
       false,
       {"http: forwarder read error during body copy: unexpected EOF"},
       "hellowo"},
      {"a body shorter than its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd",
       false,
       {"http: forwarder read error during body copy: unexpected EOF"},
       "abcd"},
      {"a malformed chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false,
       {},
       ""},
      {"a client that cannot take the body: no line",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd",
       true,
       {},
       "abcd"},
  };
  for (const auto& c : cases) {
    Forwarding f([&](TestConn& conn, int) {
      conn.readHead();
      conn.send(c.response);
      conn.close();
    });
    Request r = makeRequest("GET", "/");
    FakeWriter w;
    // The writer still keeps what it was handed when it fails, so "abcd" is expected in its body
    // although the write did not succeed.
    w.failWrites = c.failClientWrites;
    std::optional<HandlerResult> res;
    auto lines = stderrLines([&] { res = f.run(r, w); });
    ASSERT_EQ(res, HandlerResult::kAborted) << c.what;
    EXPECT_EQ(w.body, c.bodySeen) << c.what;
    // Only the beginning of this line is fixed, so its case leaves the list of lines empty and is
    // checked here by prefix.
    if (std::string(c.what) == "a malformed chunk") {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("http: forwarder read error during body copy: "))
          << lines[0];
    } else {
      EXPECT_EQ(lines, c.lines) << c.what;
    }
    EXPECT_EQ(f.transport.idleConnections(), 0u) << c.what;
  }
}

TEST(ForwardedResponse, ClientGoneWhileWaiting) {
  Recorder rec;
  Forwarding f([&](TestConn& c, int) {
    c.readHead();
    rec.add(c.waitClosed() ? "closed" : "open");
  });
  Request r = makeRequest("GET", "/slow");
  Cancellation cancel;
  r.cancel = &cancel;
  // The timer runs on the loop that drives the exchange, so the cancellation fires between the
  // forwarder's own steps. The delay gives the request time to reach the upstream, which never
  // answers.
  boost::asio::steady_timer t(f.io, std::chrono::milliseconds(100));
  t.async_wait([&](const boost::system::error_code&) { cancel.fire(); });
  FakeWriter w;
  std::optional<HandlerResult> res;
  auto lines = stderrLines([&] { res = f.run(r, w); });
  // The client's departure came before any response head, so the exchange ends normally with a 502
  // and is not aborted.
  ASSERT_EQ(res, HandlerResult::kReturned);
  EXPECT_EQ(w.log.all(), (Events{"status 502"}));
  EXPECT_EQ(lines, std::vector<std::string>{"http: proxy error: context canceled"});
  ASSERT_TRUE(f.up.waitScriptsDone());
  EXPECT_EQ(rec.at(0), "closed") << "the upstream connection is dropped";
}

}  // namespace
}  // namespace kodaru::http::testing
