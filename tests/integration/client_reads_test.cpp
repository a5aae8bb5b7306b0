// Who reads the client connection, and when: answers given without reading the request body
// (the body is dropped afterwards while more of the client's bytes arrive), and the client
// going away while a response streams and a pipelined request waits. Through the front
// service's handler, the forwarder and a scripted user's server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "forwarding.hpp"
#include "front_service.hpp"
#include "integration/fwd_test_support.hpp"
#include "integration/http_test_support.hpp"

namespace kodaru::http::testing {
namespace {

// The front server with the front service's own handler (so the ping is answered as in the
// launcher) in front of a scripted user's server.
struct ServiceFront {
  explicit ServiceFront(ScriptedUpstream::Script script)
      : up(std::move(script)),
        fwd(std::move(newForwarder(up.port(), transport).value())),
        handler("", *fwd),
        server([this](ResponseWriter& w, Request& r) { return handler.handleRequest(w, r); }) {}
  ~ServiceFront() { transport.closeIdleConnections(); }
  std::unique_ptr<TestConn> connect() {
    return std::make_unique<TestConn>(connectLoopback(server.port()));
  }

  ScriptedUpstream up;
  Transport transport;
  std::unique_ptr<ReverseProxy> fwd;
  FrontHandler handler;
  TestServer server;
};

// A response with a Content-Length body: the status line and the body ("" when none came).
std::string readAnswer(TestConn& c) {
  std::string head = c.readHead();
  if (head.empty()) return "";
  std::string status = head.substr(0, head.find("\r\n"));
  size_t at = head.find("\r\nContent-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
  return status + " " + c.readN(length);
}

// A user's server that answers every request on its connection with "next" and records each
// head it received.
ScriptedUpstream::Script answerNext(Recorder& seen) {
  return [&seen](TestConn& c, int) {
    while (true) {
      std::string head = c.readHead();
      if (head.empty()) return;
      seen.add(head);
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
    }
  };
}

// The handler answers without reading the request body; the body is dropped when the answer
// completes, while the client's next request arrives in pieces, later. The next request must
// come out whole and in order: dropping the body must not leave a second read of the socket
// pending beside the connection's own (into the same buffer, or one that swallows the
// readiness the other waits for).
TEST(ClientReads, BodyLeftUnreadThenTheNextRequestArrivesLater) {
  struct Case {
    const char* name;
    std::string request;  // with a body its handler does not read
    std::string answer;   // status line and body of its answer
    size_t sentWith;      // bytes of the next request sent at once behind it
    size_t pad;           // length of the next request's X-Pad value
  } cases[] = {
      {"ping, Content-Length body",
       "GET /_kodaru/ping HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 200 OK OK",
       1, 16384},
      {"ping, chunked body",
       "GET /_kodaru/ping HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK OK", 1, 16384},
      {"502 for a bad upgrade token",
       "GET /u HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: a\x80\r\n"
       "Content-Length: 1\r\n\r\nx",
       "HTTP/1.1 502 Bad Gateway ", 1, 16384},
      {"502 for a forwarded host IDNA refuses",
       "GET /i HTTP/1.1\r\nHost: a\r\nX-Forwarded-Host: \xff\xfe\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 502 Bad Gateway ", 1, 16384},
      {"ping, 5-byte body, short next request",
       "GET /_kodaru/ping HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK OK", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder seen;
    ServiceFront f(answerNext(seen));
    std::string pad(c.pad, 'a');
    std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n";
    if (c.pad > 0) next += "X-Pad: " + pad + "\r\n";
    next += "\r\n";
    auto client = f.connect();
    client->send(c.request + next.substr(0, c.sentWith));
    // The rest in pieces of 8192 bytes: the first once the answer is out and the body
    // dropped, the next ones a little later each.
    std::string rest = next.substr(c.sentWith);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (size_t at = 0; at < rest.size(); at += 8192) {
      if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client->send(std::string_view(rest).substr(at, 8192));
    }
    EXPECT_EQ(readAnswer(*client), c.answer);
    EXPECT_EQ(readAnswer(*client), "HTTP/1.1 200 OK next");
    ASSERT_EQ(seen.all().size(), 1u);
    std::string head = seen.at(0);
    EXPECT_TRUE(head.starts_with("GET /next HTTP/1.1\r\n")) << head.substr(0, 100);
    if (c.pad > 0) {
      EXPECT_NE(head.find("\r\nX-Pad: " + pad + "\r\n"), std::string::npos);
    }
  }
}

// Whether the front server's socket to the client's `clientPort` is in CLOSE_WAIT: the client
// has closed and the server still holds its end.
bool heldInCloseWait(uint16_t serverPort, uint16_t clientPort) {
  std::ifstream tcp("/proc/net/tcp");
  char local[32];
  char remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(serverPort));
  std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(clientPort));
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, address, peer, state;
    fields >> slot >> address >> peer >> state;
    if (address == local && peer == remote && state == "08") return true;
  }
  return false;
}

// Polls until done() holds or kWait has passed; whether it holds in the end.
template <typename Done>
bool waitUntil(Done done) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// An event stream that stays open until the front server closes its upstream connection; the
// client leaves (end of stream, close, reset) with or without a request pipelined behind the
// stream's. Either way the request is cancelled at once: the upstream connection is closed and
// the client's socket released, not held for as long as the stream would last.
TEST(ClientReads, ClientLeavingWhileAStreamRunsIsNoticedBehindAPipelinedRequest) {
  enum class Leave { kEndOfStream, kClose, kReset };
  struct Case {
    const char* name;
    bool pipelined;
    Leave leave;
  } cases[] = {
      {"end of stream", false, Leave::kEndOfStream},
      {"end of stream behind a pipelined request", true, Leave::kEndOfStream},
      {"close", false, Leave::kClose},
      {"close behind a pipelined request", true, Leave::kClose},
      {"reset", false, Leave::kReset},
      {"reset behind a pipelined request", true, Leave::kReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder seen;
    ServiceFront f([&seen](TestConn& up, int) {
      std::string head = up.readHead();
      if (head.empty()) return;
      seen.add(head.substr(0, head.find("\r\n")));
      up.send(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
          "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n");
      // The stream would go on (longer than the test waits for the close); only the front
      // server's close ends it here.
      seen.add(up.waitClosed(3 * kWait) ? "closed" : "open");
    });
    auto client = f.connect();
    client->send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(client->readHead(), "");
    EXPECT_EQ(client->readN(14), "9\r\ndata: 1\n\n\r\n");
    if (c.pipelined) {
      client->send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
      // Arrived and seen by the front server before the client leaves.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const uint16_t clientPort = localPort(client->fd());
    switch (c.leave) {
      case Leave::kEndOfStream:
        client->shutdownWrite();
        EXPECT_TRUE(client->waitClosed()) << "the front server closes the connection";
        break;
      case Leave::kClose:
        client->close();
        break;
      case Leave::kReset:
        client->reset();
        break;
    }
    if (c.leave == Leave::kClose) {
      EXPECT_TRUE(waitUntil([&] { return !heldInCloseWait(f.server.port(), clientPort); }))
          << "the client's socket is released";
    }
    EXPECT_TRUE(waitUntil([&] { return seen.all().size() >= 2; }));
    EXPECT_EQ(seen.at(0), "GET /stream HTTP/1.1");
    EXPECT_EQ(seen.at(1), "closed") << "the upstream connection is closed";
    EXPECT_TRUE(f.up.waitScriptsDone());
    EXPECT_EQ(seen.all().size(), 2u) << "the pipelined request is not forwarded";
  }
}

// Requests pipelined behind a running stream, from a client that stays: served after the
// stream ends, in order and whole, the one with a body as well.
TEST(ClientReads, RequestsPipelinedBehindAStreamAreServedAfterIt) {
  Recorder seen;
  ServiceFront f([&seen](TestConn& up, int) {
    while (true) {
      std::string head = up.readHead();
      if (head.empty()) return;
      seen.add(head.substr(0, head.find("\r\n")));
      if (head.starts_with("GET /stream ")) {
        up.send(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n9\r\ndata: 1\n\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        up.send("9\r\ndata: 2\n\n\r\n0\r\n\r\n");
      } else if (head.starts_with("POST ")) {
        seen.add(up.readN(5));
        up.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npost");
      } else {
        up.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
      }
    }
  });
  auto client = f.connect();
  client->send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(client->readHead(), "");
  EXPECT_EQ(client->readN(14), "9\r\ndata: 1\n\n\r\n");
  // In two pieces while the stream runs, the second after the first was seen.
  client->send("GET /next HTTP/1.1\r\nHost: a\r\n\r\nPOST /post HTTP/1.1\r\nHost: a\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client->send("Content-Length: 5\r\n\r\nhelloGET /last HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(client->readN(19), "9\r\ndata: 2\n\n\r\n0\r\n\r\n");
  EXPECT_EQ(readAnswer(*client), "HTTP/1.1 200 OK next");
  EXPECT_EQ(readAnswer(*client), "HTTP/1.1 200 OK post");
  EXPECT_EQ(readAnswer(*client), "HTTP/1.1 200 OK next");
  EXPECT_TRUE(waitUntil([&] { return seen.all().size() >= 5; }));
  std::vector<std::string> want = {"GET /stream HTTP/1.1", "GET /next HTTP/1.1",
                                   "POST /post HTTP/1.1", "hello", "GET /last HTTP/1.1"};
  EXPECT_EQ(seen.all(), want);
}

}  // namespace
}  // namespace kodaru::http::testing
