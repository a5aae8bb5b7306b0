// Who reads the client connection, and when: answers given without reading the request body
// (the body is dropped afterwards while more of the client's bytes arrive). Through the front
// service's handler, the forwarder and a scripted user's server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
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

}  // namespace
}  // namespace kodaru::http::testing
