// The forwarder behind the real front server, run through the upgrade-aware completion as the
// front service runs it: what a client sees on the wire, and when the end callback fires.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "completion.hpp"
#include "forwarding.hpp"
#include "integration/chunked_wire.hpp"
#include "integration/front_fixture.hpp"
#include "integration/fwd_test_support.hpp"
#include "integration/http_test_support.hpp"
#include "support/gzip.hpp"

namespace kodaru::http::testing {
namespace {

using kodaru::testing::gzipBytes;

// Polls until done() holds or kWait has passed; whether it holds in the end.
template <typename Done>
bool waitUntil(Done done) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

bool waitEnds(std::atomic<int>& ends, int want) {
  return waitUntil([&] { return ends.load() >= want; }) && ends.load() == want;
}

TEST(ThroughFrontServer, OrdinaryExchangesShareOneUpstreamConnection) {
  Recorder rec;
  Front f([&](TestConn& c, int) {
    while (true) {
      std::string head = c.readHead();
      if (head.empty()) return;
      rec.add(head);
      c.send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Up: 1\r\nContent-Length: 2\r\n"
          "\r\nok");
    }
  });
  auto client = f.connect();
  for (int i = 0; i < 3; ++i) {
    client->send("GET /a%2Fb?x=1 HTTP/1.1\r\nHost: public.example\r\nUser-Agent: t\r\n\r\n");
    EXPECT_EQ(maskDate(client->readHead()),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nX-Up: 1\r\n"
              "Date: *\r\n\r\n");
    EXPECT_EQ(client->readN(2), "ok");
  }
  EXPECT_EQ(f.up.connections(), 1);
  EXPECT_TRUE(waitEnds(f.ends, 3));
  std::string head = rec.at(0);
  EXPECT_TRUE(
      head.starts_with("GET /a%2Fb?x=1 HTTP/1.1\r\nHost: public.example\r\n"
                       "User-Agent: t\r\nX-Forwarded-For: 127.0.0.1\r\n"
                       "Accept-Encoding: gzip\r\n\r\n"))
      << head;
}

TEST(ThroughFrontServer, ContinueFromTheUserServerReplacesTheAutomaticOne) {
  Front f([&](TestConn& c, int) {
    c.readHead();
    c.send("HTTP/1.1 100 Continue\r\nX-From: user\r\n\r\n");
    std::string body = c.readN(5);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + body);
  });
  auto client = f.connect();
  client->send("PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client->readHead(), "HTTP/1.1 100 Continue\r\nX-From: user\r\n\r\n");
  client->send("hello");
  EXPECT_EQ(maskDate(client->readHead()),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(client->readN(5), "hello");
  EXPECT_TRUE(client->quietFor(std::chrono::milliseconds(100))) << "exactly one 100";
}

TEST(ThroughFrontServer, SilentUserServerLetsTheFrontServerAnswerTheExpectation) {
  Front f([&](TestConn& c, int) {
    c.readHead();
    std::string body = c.readN(5);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + body);
  });
  auto client = f.connect();
  client->send("PUT /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // After the one-second wait the forwarder reads the body; the front server sends its 100.
  EXPECT_EQ(client->readHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  client->send("hello");
  EXPECT_EQ(maskDate(client->readHead()),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(client->readN(5), "hello");
}

TEST(ThroughFrontServer, EarlyHintsThenTheFinalResponse) {
  Front f([&](TestConn& c, int) {
    c.readHead();
    c.send(
        "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  auto client = f.connect();
  client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(client->readHead(), "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n");
  EXPECT_EQ(maskDate(client->readHead()),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: *\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
}

TEST(ThroughFrontServer, EventStreamHeadFirstThenEventByEvent) {
  std::atomic<bool> headSeen{false};
  std::atomic<bool> firstSeen{false};
  auto waitFlag = [](std::atomic<bool>& flag) { return waitUntil([&] { return flag.load(); }); };
  Front f([&](TestConn& c, int) {
    c.readHead();
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    if (!waitFlag(headSeen)) return;
    c.send("9\r\ndata: 1\n\n\r\n");
    if (!waitFlag(firstSeen)) return;
    c.send("9\r\ndata: 2\n\n\r\n0\r\n\r\n");
  });
  auto client = f.connect();
  client->send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(maskDate(client->readHead()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: *\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  headSeen = true;
  EXPECT_EQ(client->readN(14), "9\r\ndata: 1\n\n\r\n");
  firstSeen = true;
  EXPECT_EQ(client->readN(19), "9\r\ndata: 2\n\n\r\n0\r\n\r\n");
}

TEST(ThroughFrontServer, GzipDecompressedAndSentChunked) {
  std::string gz = gzipBytes("hello gzip");
  Front f([&](TestConn& c, int) {
    c.readHead();
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\n"
        "Content-Length: " +
        std::to_string(gz.size()) + "\r\n\r\n" + gz);
  });
  auto client = f.connect();
  client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(maskDate(client->readHead()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(client->readN(20), "a\r\nhello gzip\r\n0\r\n\r\n");
}

TEST(ThroughFrontServer, AnnouncedTrailersFollowTheChunkedBody) {
  Front f([&](TestConn& c, int) {
    c.readHead();
    c.send(
        "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nok\r\n0\r\nX-Sum: 42\r\n\r\n");
  });
  auto client = f.connect();
  client->send("GET / HTTP/1.1\r\nHost: h\r\nTe: trailers\r\n\r\n");
  EXPECT_EQ(maskDate(client->readHead()),
            "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(client->readN(23), "2\r\nok\r\n0\r\nX-Sum: 42\r\n\r\n");
}

// The head goes out as it was at the status, while the trailers take the values the set held
// under an announced name then as well as those that came after the body.
TEST(ThroughFrontServer, TrailerUnderANameTheHeadAlsoCarries) {
  struct Case {
    const char* what;
    std::string trailer;
    std::string want;
  } cases[] = {
      {"announced", "X-Sum: 42\r\n", "X-Sum: head\r\nX-Sum: 42\r\n"},
      {"with an unannounced one", "X-Sum: 42\r\nX-Extra: 1\r\n",
       "X-Extra: 1\r\nX-Sum: head\r\nX-Sum: 42\r\n"},
  };
  for (const auto& c : cases) {
    Front f([&](TestConn& conn, int) {
      conn.readHead();
      conn.send(
          "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nX-Sum: head\r\nTransfer-Encoding: chunked\r\n"
          "\r\n2\r\nok\r\n0\r\n" +
          c.trailer + "\r\n");
    });
    auto client = f.connect();
    client->send("GET / HTTP/1.1\r\nHost: h\r\nTe: trailers\r\n\r\n");
    EXPECT_EQ(maskDate(client->readHead()),
              "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nX-Sum: head\r\nDate: *\r\n"
              "Transfer-Encoding: chunked\r\n\r\n")
        << c.what;
    std::string want = "2\r\nok\r\n0\r\n" + c.want + "\r\n";
    EXPECT_EQ(client->readN(want.size()), want) << c.what;
  }
}

TEST(ThroughFrontServer, UpstreamDeathMidBodyCutsTheClientOffWithoutEnd) {
  Front f([&](TestConn& c, int) {
    c.readHead();
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  });
  StderrCapture err;
  auto client = f.connect();
  client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string all = client->readToEnd();
  EXPECT_TRUE(client->eof()) << "connection closed";
  EXPECT_TRUE(maskDate(all).ends_with("\r\n\r\n5\r\nhello\r\n")) << all << ": no last chunk";
  EXPECT_TRUE(err.waitFor("http: forwarder read error during body copy: unexpected EOF\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.ends.load(), 0) << "an aborted request sends no end message";
}

// Declared-length bodies pass from socket to socket: every byte and the framing as written,
// the connections kept, and a type sniffed from the body's start as the writer would.
TEST(ThroughFrontServer, DeclaredLengthBodiesArriveWholeAndKeepTheConnections) {
  struct Case {
    const char* what;
    std::string typeLine;  // in the user server's head
    std::string body;
    size_t behindHead;      // body bytes sent with the head
    std::string wantLines;  // after Content-Length
  } cases[] = {
      {"more than a pipe holds, read-ahead behind the head", "Content-Type: a/b\r\n",
       std::string((3 << 20) + 7, 'b'), 1000, "Content-Type: a/b\r\nDate: *"},
      {"no type: sniffed from the start", "", "<html>" + std::string(1 << 20, 'h'), 6,
       "Date: *\r\nContent-Type: text/html; charset=utf-8"},
  };
  for (auto& c : cases) {
    for (size_t i = 0; i < c.body.size(); i += 101) c.body[i] = static_cast<char>('0' + i % 10);
    if (c.typeLine.empty()) c.body.replace(0, 6, "<html>");
    Front f([&](TestConn& conn, int) {
      while (!conn.readHead().empty()) {
        std::string head = "HTTP/1.1 200 OK\r\n" + c.typeLine +
                           "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
        conn.send(head + c.body.substr(0, c.behindHead));
        conn.send(c.body.substr(c.behindHead));
      }
    });
    auto client = f.connect();
    for (int round = 0; round < 2; ++round) {
      client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(maskDate(client->readHead()),
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n" +
                    c.wantLines + "\r\n\r\n")
          << c.what;
      std::string got = client->readN(c.body.size());
      EXPECT_TRUE(got == c.body) << c.what << ": got " << got.size() << " bytes";
    }
    EXPECT_EQ(f.up.connections(), 1) << c.what << ": the upstream connection was reused";
    EXPECT_TRUE(waitEnds(f.ends, 2)) << c.what;
  }
}

TEST(ThroughFrontServer, DeclaredLengthBodyEndingShortCutsTheClientOff) {
  const std::string part((1 << 20) + 3, 'p');
  Front f([&](TestConn& c, int) {
    c.readHead();
    c.send("HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 4194304\r\n\r\n" + part);
  });
  StderrCapture err;
  auto client = f.connect();
  client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(maskDate(client->readHead()),
            "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\nContent-Type: a/b\r\nDate: *\r\n\r\n");
  std::string rest = client->readToEnd();
  EXPECT_TRUE(client->eof()) << "connection closed";
  EXPECT_TRUE(rest == part) << "got " << rest.size() << " of " << part.size() << " bytes";
  EXPECT_TRUE(err.waitFor("http: forwarder read error during body copy: unexpected EOF\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.ends.load(), 0) << "an aborted request sends no end message";
}

// Declared-length request bodies pass from the client's socket to the user server's: the
// bytes the front server read with the head first, then more than a pipe holds.
TEST(ThroughFrontServer, DeclaredLengthRequestBodiesArriveWholeAndKeepTheConnections) {
  std::string body((3 << 20) + 7, 'q');
  for (size_t i = 0; i < body.size(); i += 89) body[i] = static_cast<char>('a' + i % 26);
  Recorder seen;
  Front f([&](TestConn& c, int) {
    while (true) {
      std::string head = c.readHead();
      if (head.empty()) return;
      seen.add(c.readN(body.size()) == body ? "body intact" : "body damaged");
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  auto client = f.connect();
  std::string head =
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    client->send(head + body.substr(0, 1000));
    client->send(body.substr(1000));
    EXPECT_EQ(maskDate(client->readHead()),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: *\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\n");
    EXPECT_EQ(client->readN(2), "ok");
  }
  EXPECT_EQ(seen.at(0), "body intact");
  EXPECT_EQ(seen.at(1), "body intact");
  EXPECT_EQ(f.up.connections(), 1);
  EXPECT_TRUE(waitEnds(f.ends, 2));
}

// The client gives up in the middle of its body: what came reaches the user server, whose
// connection then closes, and the client's request counts as cancelled.
TEST(ThroughFrontServer, DeclaredLengthRequestBodyEndingShort) {
  const std::string part((1 << 20) + 3, 'r');
  Recorder seen;
  Front f([&](TestConn& c, int) {
    c.readHead();
    std::string got = c.readToEnd();
    seen.add(got == part ? "part intact" : "part damaged: " + std::to_string(got.size()));
  });
  StderrCapture err;
  auto client = f.connect();
  client->send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 4194304\r\n\r\n" + part);
  client->shutdownWrite();
  std::string answer = client->readToEnd();
  EXPECT_TRUE(client->eof());
  // The 502 does not wait for the user server: the part can sit in the kernel's buffers of a
  // connection that its accept loop has not taken yet.
  ASSERT_TRUE(waitUntil([&] { return f.up.connections() >= 1; }));
  ASSERT_TRUE(f.up.waitScriptsDone());
  EXPECT_EQ(seen.at(0), "part intact") << "the user server's connection is closed after it";
  EXPECT_EQ(
      maskDate(answer),
      "HTTP/1.1 502 Bad Gateway\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(err.waitFor("http: proxy error: context canceled\n"));
}

// The user server answers without reading a large body and keeps its connection: the answer
// still reaches the client while the body is on its way (the front server must get to the
// body's rest while the transfer to the user server is stuck).
TEST(ThroughFrontServer, AnswerBeforeALargeRequestBodyIsRead) {
  // Longer than the writer's buffer: its head goes out while the answer is still relayed.
  const std::string answer(65536, 'a');
  std::atomic<bool> answered{false};
  Front f([&](TestConn& c, int) {
    c.readHead();
    c.send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 65536\r\n\r\n" + answer);
    waitUntil([&] { return answered.load(); });
  });
  auto client = f.connect();
  std::thread sender([&] {
    client->send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 134217728\r\n\r\n" +
                 std::string(64 << 20, 'b'));
  });
  std::string head = maskDate(client->readHead());
  answered = true;
  EXPECT_EQ(head,
            "HTTP/1.1 413 Content Too Large\r\nContent-Length: 65536\r\nDate: *\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client->readN(answer.size()) == answer);
  client->readToEnd();
  EXPECT_TRUE(client->eof()) << "the unread rest of the body ends the connection";
  sender.join();
}

TEST(ThroughFrontServer, StoppedUserServerGives502) {
  ScriptedUpstream unused([](TestConn&, int) {});
  Transport transport;
  int port = closedPort();
  auto fwd = newForwarder(port, transport);
  TestServer server([&](ResponseWriter& w, Request& r) { return (*fwd)->serve(w, r); });
  StderrCapture err;
  TestConn client(connectLoopback(server.port()));
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(maskDate(client.readHead()),
            "HTTP/1.1 502 Bad Gateway\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(err.waitFor("\n"));
  std::string text = err.text();
  EXPECT_EQ(text.substr(20), "http: proxy error: dial tcp 127.0.0.1:" + std::to_string(port) +
                                 ": connect: connection refused\n");
}

// A 101 and a 2xx answer to CONNECT both take the connection out of HTTP: the head reaches the
// client (a tunnel's without the fields of the exchange's framing and connection), the bytes
// on both sides of it are relayed raw, including those that came with each head, and the end
// callback fires once, as soon as the head is out, and not again when the relay ends.
TEST(ThroughFrontServer, SwitchedConnectionRelaysBytesBehindBothHeads) {
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
    std::string head;      // what the client gets before the user server's bytes
    std::string upstream;  // how the request reaches the user server
  } cases[] = {
      {"101", "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "GET /ws HTTP/1.1\r\n"},
      {"CONNECT answered 200", "CONNECT a:80 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 Connection Established\r\nConnection: keep-alive\r\nContent-Length: 0\r\n"
       "Keep-Alive: timeout=5\r\nX-Tunnel: yes\r\n\r\n",
       "HTTP/1.1 200 Connection Established\r\nX-Tunnel: yes\r\n\r\n",
       "CONNECT / HTTP/1.1\r\nHost: a:80\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder seen;
    Front f([&](TestConn& conn, int) {
      seen.add(conn.readHead());
      conn.send(c.answer + "server-first");
      seen.add(conn.readN(12));
      seen.add(conn.readN(4));
      conn.send("pong");
      seen.add(conn.waitClosed() ? "closed" : "open");
    });
    auto client = f.connect();
    // The client's first bytes travel in the same packet as its request.
    client->send(c.request + "client-first");
    EXPECT_EQ(client->readHead(), c.head);
    EXPECT_EQ(client->readN(12), "server-first");
    EXPECT_TRUE(waitEnds(f.ends, 1)) << "the end callback fires once the head is out";
    client->send("ping");
    EXPECT_EQ(client->readN(4), "pong");
    client->close();
    ASSERT_TRUE(f.up.waitScriptsDone());
    EXPECT_TRUE(seen.at(0).starts_with(c.upstream)) << seen.at(0);
    EXPECT_EQ(seen.at(1), "client-first");
    EXPECT_EQ(seen.at(2), "ping");
    EXPECT_EQ(seen.at(3), "closed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.ends.load(), 1) << "not again when the relay ends";
    EXPECT_EQ(f.transport.idleConnections(), 0u) << "the switched connection was pooled";
  }
}

// Client bytes that arrive while a take-over's answer is awaited stay in the socket, behind the
// client watch's pending wait, with their readiness already signalled: the relay must still
// read them at once and send them first, whether the answer comes at once or a while later.
TEST(ThroughFrontServer, TakeOverRelaysBytesThatArriveWhileItsAnswerIsAwaited) {
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
    int answerDelayMs;
  } cases[] = {
      {"CONNECT at once", "CONNECT a:80 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 Connection Established\r\n\r\n", 0},
      {"CONNECT later", "CONNECT a:80 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 Connection Established\r\n\r\n", 30},
      {"upgrade at once",
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 0},
      {"upgrade later",
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder seen;
    std::promise<void> headSeen;
    std::promise<void> earlySent;
    Front f([&](TestConn& up, int) {
      seen.add(up.readHead());
      headSeen.set_value();
      earlySent.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(c.answerDelayMs));
      up.send(c.answer);
      seen.add(up.readN(5));
      up.send("reply");
      seen.add(up.waitClosed() ? "closed" : "open");
    });
    auto client = f.connect();
    client->send(c.request);
    headSeen.get_future().wait();
    client->send("early");
    earlySent.set_value();
    EXPECT_NE(client->readHead(), "");
    EXPECT_EQ(client->readN(5), "reply");
    client->close();
    ASSERT_TRUE(f.up.waitScriptsDone());
    EXPECT_EQ(seen.at(1), "early");
    EXPECT_EQ(seen.at(2), "closed");
    EXPECT_TRUE(waitEnds(f.ends, 1));
  }
}

// The user's server sends its last bytes and closes (or resets) while the forwarder waits for
// them: the end that came with the bytes still ends the relay (a body read to the end of the
// stream, a truncated body, a switched connection). With a message first, the last bytes come
// to a read that follows a short one.
TEST(ThroughFrontServer, LastBytesAndCloseTogetherEndTheRelay) {
  const std::string kUpgrade =
      "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const std::string kSwitched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string kUntilClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n";
  struct Case {
    const char* what;
    bool reset;
    std::string request;
    std::string head;
    std::string first;      // sent before the last bytes, once the client has the head
    std::string firstSeen;  // what the client gets for it (the data, for a chunked answer)
    std::string last;       // sent with the end
    std::string want;       // after the client's head; "" when the client is cut off
  } cases[] = {
      {"body until close", false, kGet, kUntilClose, "", "", "abc", "3\r\nabc\r\n0\r\n\r\n"},
      {"truncated chunked body", false, kGet, kChunked, "", "", "abc", ""},
      {"switched connection", false, kUpgrade, kSwitched, "", "", "abc", "abc"},
      {"body until a reset", true, kGet, kUntilClose, "", "", "abc", ""},
      {"chunked body cut by a reset", true, kGet, kChunked, "", "", "abc", ""},
      {"switched connection reset", true, kUpgrade, kSwitched, "", "", "abc", "abc"},
      {"body until close after a message", false, kGet, kUntilClose, "abc", "3\r\nabc\r\n", "def",
       "3\r\ndef\r\n0\r\n\r\n"},
      {"body until a reset after a message", true, kGet, kUntilClose, "abc", "3\r\nabc\r\n", "def",
       ""},
      {"truncated chunked body after a chunk", false, kGet, kChunked, "1\r\ny\r\n", "xy",
       "1\r\nz\r\n", ""},
      {"chunked body reset after a chunk", true, kGet, kChunked, "1\r\ny\r\n", "xy", "1\r\nz\r\n",
       ""},
      {"switched connection after a message", false, kUpgrade, kSwitched, "abc", "abc", "def",
       "def"},
      {"switched connection reset after a message", true, kUpgrade, kSwitched, "abc", "abc", "def",
       "def"},
  };
  for (const auto& c : cases) {
    std::promise<void> headSeen;
    std::future<void> seen = headSeen.get_future();
    std::promise<void> firstSeen;
    std::future<void> firstIn = firstSeen.get_future();
    Front f([&](TestConn& conn, int) {
      conn.readHead();
      conn.send(c.head);
      // The forwarder is waiting for more by the time the client has the head.
      if (seen.wait_for(kWait) != std::future_status::ready) return;
      if (!c.first.empty()) {
        conn.send(c.first);
        if (firstIn.wait_for(kWait) != std::future_status::ready) return;
      }
      conn.send(c.last);
      if (c.reset) {
        conn.reset();
      } else {
        conn.close();
      }
    });
    auto client = f.connect();
    client->send(c.request);
    std::string head = client->readHead();
    ASSERT_FALSE(head.empty()) << c.what;
    headSeen.set_value();
    if (c.head == kChunked && !c.first.empty()) {
      // Chunks at hand together may go on as one: only their data is certain.
      std::string got;
      ASSERT_EQ(readChunked(*client, got, c.firstSeen.size()).data, c.firstSeen) << c.what;
    } else if (!c.first.empty()) {
      ASSERT_EQ(client->readN(c.firstSeen.size()), c.firstSeen) << c.what;
    }
    firstSeen.set_value();
    if (c.want.empty()) {
      client->readToEnd();
      EXPECT_TRUE(client->eof()) << c.what << ": the client is cut off";
    } else {
      std::string got = client->readN(c.want.size());
      if (got.size() < c.want.size()) got += client->buffered();
      EXPECT_EQ(got, c.want) << c.what;
      if (c.head.starts_with("HTTP/1.1 101")) {
        EXPECT_TRUE(client->waitClosed()) << c.what << ": the close reaches the client";
      }
    }
  }
}

// The client's last bytes on a switched connection, with its close or a reset: the bytes reach
// the user's server and the end ends the relay.
TEST(ThroughFrontServer, ClientLastBytesAndEndTogetherEndTheRelay) {
  for (bool reset : {false, true}) {
    Recorder seen;
    Front f([&](TestConn& c, int) {
      c.readHead();
      c.send(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
      seen.add(c.readN(3));
      seen.add(c.waitClosed() ? "closed" : "open");
    });
    auto client = f.connect();
    client->send(
        "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    ASSERT_FALSE(client->readHead().empty());
    client->send("abc");
    if (reset) {
      client->reset();
    } else {
      client->close();
    }
    ASSERT_TRUE(f.up.waitScriptsDone()) << (reset ? "reset" : "close");
    EXPECT_EQ(seen.at(0), "abc") << (reset ? "reset" : "close");
    EXPECT_EQ(seen.at(1), "closed") << (reset ? "reset" : "close");
  }
}

}  // namespace
}  // namespace kodaru::http::testing

namespace kodaru::http::testing {
namespace {

// Appends what the socket has (waiting up to `limit` for it); false on the end of the stream,
// an error or the time-out, `ended` telling the first two apart.
bool readMore(int fd, std::string* acc, std::chrono::milliseconds limit, bool* ended) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
  if (n <= 0) {
    *ended = true;
    return false;
  }
  acc->append(tmp, static_cast<size_t>(n));
  return true;
}

// Decodes the chunked body in `in` as far as it goes: its data, and whether the last chunk
// and the (empty) trailer section are in. False for bytes that are not chunked framing.
bool decodeChunked(std::string_view in, std::string* data, bool* complete) {
  data->clear();
  *complete = false;
  while (true) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return true;
    size_t size = 0;
    for (char ch : in.substr(0, eol)) {
      int d = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
              : (ch >= 'a' && ch <= 'f')                   ? ch - 'a' + 10
              : (ch >= 'A' && ch <= 'F')                   ? ch - 'A' + 10
                                                           : -1;
      if (d < 0) return false;
      size = size * 16 + static_cast<size_t>(d);
    }
    if (size == 0) {
      std::string_view rest = in.substr(eol + 2);
      if (rest.size() >= 2) {
        if (rest.substr(0, 2) != "\r\n") return false;
        *complete = true;
      }
      return true;
    }
    if (in.size() < eol + 2 + size + 2) return true;
    data->append(in.substr(eol + 2, size));
    if (in.substr(eol + 2 + size, 2) != "\r\n") return false;
    in.remove_prefix(eol + 2 + size + 2);
  }
}

enum class StreamKind { kChunked, kUntilClose, kSwitched };
enum class StreamEnd { kLastChunkThenFin, kFin, kReset };

// A streamed response whose pieces the forwarder waits for one by one, the last one coming
// with the end of the upstream's stream (a FIN or a reset) in the same moment, round after
// round: the client gets every piece in order, then the response's proper end (the last chunk,
// or the close of a switched connection), or is cut off (a reset, a chunked body the close
// truncated) within the bound, never left waiting.
TEST(ThroughFrontServer, StreamedPiecesThenTheEndWithTheLastOne) {
  struct Case {
    const char* what;
    StreamKind kind;
    StreamEnd end;
    bool completes;  // the client sees the response end properly
  } cases[] = {
      {"event stream, last chunk and FIN", StreamKind::kChunked, StreamEnd::kLastChunkThenFin,
       true},
      {"event stream truncated by FIN", StreamKind::kChunked, StreamEnd::kFin, false},
      {"event stream truncated by reset", StreamKind::kChunked, StreamEnd::kReset, false},
      {"body until close, FIN", StreamKind::kUntilClose, StreamEnd::kFin, true},
      {"body until close, reset", StreamKind::kUntilClose, StreamEnd::kReset, false},
      {"switched connection, FIN", StreamKind::kSwitched, StreamEnd::kFin, true},
      {"switched connection, reset", StreamKind::kSwitched, StreamEnd::kReset, false},
  };
  constexpr int kPieces = 4;
  constexpr int kRounds = 15;
  auto piece = [](int round, int i) {
    return "data: " + std::to_string(round) + "." + std::to_string(i) + std::string(i * 7, 'x') +
           "\n\n";
  };
  for (const auto& c : cases) {
    std::atomic<int> progress{0};  // pieces the current round's client has seen
    Front f([&](TestConn& conn, int round) {
      conn.readHead();
      std::string head = c.kind == StreamKind::kChunked
                             ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         : c.kind == StreamKind::kUntilClose
                             ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                             : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\n\r\n";
      conn.send(head);
      for (int i = 0; i < kPieces; ++i) {
        std::string p = piece(round, i);
        std::string wire = p;
        if (c.kind == StreamKind::kChunked) {
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", p.size());
          wire = size + p + "\r\n";
        }
        if (i == kPieces - 1) {
          if (c.end == StreamEnd::kLastChunkThenFin) wire += "0\r\n\r\n";
          // The last piece and the end in the same moment, while the forwarder waits.
          conn.send(wire);
          if (c.end == StreamEnd::kReset) {
            conn.reset();
          } else {
            conn.close();
          }
          return;
        }
        conn.send(wire);
        // The forwarder is waiting again by the time the client has the piece.
        if (!waitUntil([&] { return progress.load() > i; })) return;
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      progress = 0;
      auto client = f.connect();
      std::string target = c.kind == StreamKind::kSwitched ? "/ws" : "/events";
      std::string upgrade =
          c.kind == StreamKind::kSwitched ? "Connection: Upgrade\r\nUpgrade: websocket\r\n" : "";
      client->send("GET " + target + " HTTP/1.1\r\nHost: h\r\n" + upgrade + "\r\n");
      std::string head = client->readHead();
      ASSERT_FALSE(head.empty()) << c.what << ", round " << round;
      bool chunkedOut = head.find("Transfer-Encoding: chunked") != std::string::npos;
      ASSERT_EQ(chunkedOut, c.kind != StreamKind::kSwitched) << c.what << ": " << head;
      std::string wire = client->buffered();
      std::string data;
      bool complete = false;
      bool ended = false;
      auto deadline = std::chrono::steady_clock::now() + kWait;
      while (true) {
        if (chunkedOut) {
          ASSERT_TRUE(decodeChunked(wire, &data, &complete)) << c.what << ": " << wire;
        } else {
          data = wire;
        }
        std::string want;
        int seen = 0;
        for (int i = 0; i < kPieces; ++i) {
          want += piece(round, i);
          if (data.size() >= want.size()) seen = i + 1;
        }
        ASSERT_EQ(data, want.substr(0, data.size())) << c.what << ", round " << round;
        progress = seen;
        if (complete || ended) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readMore(client->fd(), &wire, left, &ended)) {
          if (!ended) break;
        }
      }
      std::string all;
      for (int i = 0; i < kPieces; ++i) all += piece(round, i);
      EXPECT_TRUE(complete || ended)
          << c.what << ", round " << round << ": the client was left waiting after " << data.size()
          << " of " << all.size() << " bytes";
      if (c.completes) {
        EXPECT_EQ(data, all) << c.what << ", round " << round;
        if (chunkedOut) {
          EXPECT_TRUE(complete) << c.what << ", round " << round;
        } else {
          EXPECT_TRUE(ended) << c.what << ", round " << round;
        }
      } else {
        EXPECT_FALSE(complete) << c.what << ", round " << round << ": cut off, not ended";
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kodaru::http::testing
