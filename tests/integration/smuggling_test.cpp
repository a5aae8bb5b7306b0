// Request smuggling and desync through the front server and the forwarder: for each vector of
// raw client bytes, what the client gets and the exact requests the upstream reads with a
// strict parser of its own. The upstream must never see framing that differs from the front
// server's reading, nor a request hidden in a body; after every vector a new connection must
// still be served normally.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/smuggling_support.hpp"

namespace kodaru::http::testing {
namespace {

using namespace std::string_literals;

// A request as the upstream must receive it from a client that sent "Host: a": the request
// line, Host, `fields` (framing first, then the rest in name order, all before
// X-Forwarded-For), the added X-Forwarded-For and Accept-Encoding, and the body.
std::string fwd(const std::string& line, const std::string& fields = "",
                const std::string& body = "", bool gzip = true) {
  return line + "\r\nHost: a\r\n" + fields + "X-Forwarded-For: 127.0.0.1\r\n" +
         (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n" + body;
}

const std::string kProbe = "GET /probe HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kProbeSeen = fwd("GET /probe HTTP/1.1");

// Upstream answers by path; everything else gets "200 ok".
Answer answerFor(const std::string& head) {
  std::string target = head.substr(head.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  Answer a;
  if (target == "/426") {
    a.bytes =
        "HTTP/1.1 426 Upgrade Required\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Content-Length: 4\r\n\r\nnope";
  } else if (target == "/413") {
    a.bytes = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 3\r\n\r\nbig";
    a.beforeBody = true;
  } else if (target == "/413-close") {
    a.bytes =
        "HTTP/1.1 413 Request Entity Too Large\r\nConnection: close\r\nContent-Length: "
        "3\r\n\r\nbig";
    a.beforeBody = true;
    a.close = true;
  } else if (target == "/head-length") {
    a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  } else if (target == "/head-chunked") {
    a.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  } else if (target == "/204-length") {
    a.bytes = "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n";
  } else if (target == "/204-chunked") {
    a.bytes = "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n";
  } else if (target == "/304-length") {
    a.bytes = "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n";
  } else if (target == "/304-chunked") {
    a.bytes = "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n";
  } else if (target == "/http10-chunked") {
    a.bytes =
        "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nok\r\n0\r\n\r\n";
  } else if (target == "/http10-chunked-length") {
    a.bytes =
        "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 7\r\n"
        "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n";
  }
  // CONNECT goes upstream with the path "/": its authority, in Host, picks the answer.
  if (head.starts_with("CONNECT ")) {
    std::string host = headField(head, "Host").value_or("");
    if (host == "refused:80") {
      a.bytes = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n\r\nno";
    } else if (host == "empty:80") {
      a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      a.tunnel = true;
    } else {
      a.bytes = "HTTP/1.1 200 Connection Established\r\n\r\n";
      a.tunnel = true;
    }
  }
  return a;
}

// A CONNECT to `authority` as the upstream must receive it.
std::string connectSeen(const std::string& authority) {
  return "CONNECT / HTTP/1.1\r\nHost: " + authority +
         "\r\nX-Forwarded-For: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
}

// What the upstream read raw through a tunnel, up to its end.
std::string tunnelled(const std::string& bytes) {
  return "<tunnel>" + bytes;
}

struct Vector {
  const char* what;
  std::string send;                   // raw client bytes
  std::vector<std::string> answers;   // status lines the client gets, in order
  bool closed;                        // the connection ends after them (else a probe follows)
  std::vector<std::string> upstream;  // requests the upstream reads; "<cut>" marks one cut off
  bool headFirst = false;             // the first answer has no body (to HEAD, or a tunnel's)
  // The first answer opens a tunnel: the client then ends its sending side, which ends the
  // tunnel, and the connection must close with nothing more.
  bool tunnel = false;
};

const char* kOk = "HTTP/1.1 200 OK";
const char* kBad = "HTTP/1.1 400 Bad Request";
const char* kBadName = "HTTP/1.1 400 Bad Request: invalid header name";
const char* kNotImplemented = "HTTP/1.1 501 Not Implemented";
const char* kBadGateway = "HTTP/1.1 502 Bad Gateway";

std::string post(const std::string& fields, const std::string& body) {
  return "POST /p HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n" + body;
}

const std::vector<Vector> kVectors = {
    // Framing fields in conflict.
    {"Content-Length beside chunked: the coding frames, the length goes, the connection ends",
     post("Content-Length: 6\r\nTransfer-Encoding: chunked\r\n",
          "0\r\n\r\nGET /hidden HTTP/1.1\r\nHost: a\r\n\r\n"),
     {kOk},
     true,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n")}},
    {"two different lengths",
     post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"),
     {kBad},
     true,
     {}},
    {"a list of lengths in one line", post("Content-Length: 5, 5\r\n", "hello"), {kBad}, true, {}},
    {"the same length twice becomes one",
     post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"),
     {kOk},
     false,
     {fwd("POST /p HTTP/1.1", "Content-Length: 5\r\n", "hello")}},
    {"a signed length", post("Content-Length: +5\r\n", "hello"), {kBad}, true, {}},
    {"a space before the colon of Transfer-Encoding",
     post("Transfer-Encoding : chunked\r\n", "0\r\n\r\n"),
     {kBadName},
     true,
     {}},
    {"a leading comma in the coding",
     post("Transfer-Encoding: ,chunked\r\n", "0\r\n\r\n"),
     {kNotImplemented},
     true,
     {}},
    {"chunked twice in one line",
     post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"),
     {kNotImplemented},
     true,
     {}},
    {"chunked in two lines",
     post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
     {kNotImplemented},
     true,
     {}},
    {"xchunked", post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n"), {kNotImplemented}, true, {}},
    {"a coding before chunked",
     post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"),
     {kNotImplemented},
     true,
     {}},
    {"chunked in capitals is chunked",
     post("Transfer-Encoding: CHUNKED\r\n", "1\r\nx\r\n0\r\n\r\n"),
     {kOk},
     false,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\n\r\n")}},
    // HTTP/1.0 has no transfer codings: a hop reading by the length and one reading the
    // chunks would disagree, so nothing of the request or after it goes on.
    {"HTTP/1.0 with a coding and a length",
     "POST /p HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
     {kBad},
     true,
     {}},
    {"HTTP/1.0 kept alive, chunked with a length around a request",
     "POST /p HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 5\r\n"
     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /hidden HTTP/1.1\r\nHost: a\r\n\r\n",
     {kBad},
     true,
     {}},
    {"HTTP/1.0 kept alive, chunked around a request",
     "POST /p HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nTransfer-Encoding: "
     "chunked\r\n\r\n21\r\nGET /hidden HTTP/1.1\r\nHost: a\r\n\r\n\r\n0\r\n\r\n",
     {kBad},
     true,
     {}},

    // Line syntax.
    {"an obs-fold line",
     "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n folded\r\n\r\n",
     {kBad},
     true,
     {}},
    {"the coding hidden in an obs-fold",
     post("Transfer-Encoding:\r\n chunked\r\nContent-Length: 3\r\n", "abc"),
     {kBad},
     true,
     {}},
    {"bare LF line ends are read, CRLF goes out",
     "GET /lf HTTP/1.1\nHost: a\nX-A: 1\n\n",
     {kOk},
     false,
     {fwd("GET /lf HTTP/1.1", "X-A: 1\r\n")}},
    {"NUL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\0b\r\n\r\n"s, {kBad}, true, {}},
    {"a lone CR in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: a\rb\r\n\r\n", {kBad}, true, {}},
    {"a lone CR in a length", post("Content-Length: 5\r\r\n", "hello"), {kBad}, true, {}},
    {"a lone CR in the request line", "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n", {kBad}, true, {}},

    // Chunk syntax: the upstream's copy of a malformed body is cut off before its end and
    // never completed; the client gets the error answer and the connection ends.
    {"hex prefix in a chunk size",
     post("Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n"),
     {kBadGateway},
     true,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "<cut>"}},
    {"a signed chunk size",
     post("Transfer-Encoding: chunked\r\n", "+5\r\nhello\r\n0\r\n\r\n"),
     {kBadGateway},
     true,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "<cut>"}},
    {"leading zeros in a chunk size are a size",
     post("Transfer-Encoding: chunked\r\n", "000000000000000000000005\r\nhello\r\n0\r\n\r\n"),
     {kOk},
     false,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n")}},
    {"a chunk size past 2^60",
     post("Transfer-Encoding: chunked\r\n", "10000000000000000\r\nab"),
     {kBadGateway},
     true,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "<cut>"}},
    {"an empty chunk size line",
     post("Transfer-Encoding: chunked\r\n", "\r\nhello\r\n0\r\n\r\n"),
     {kBadGateway},
     true,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "<cut>"}},
    {"bare LF after a chunk size",
     post("Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n"),
     {kBadGateway},
     true,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "<cut>"}},
    {"chunk data not followed by CRLF",
     post("Transfer-Encoding: chunked\r\n", "5\r\nhelloXX\r\n0\r\n\r\n"),
     {kBadGateway},
     true,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n") + "<cut>"}},

    // Hop-by-hop rules that must not touch framing or the client address.
    {"Connection naming Content-Length keeps the framing",
     post("Connection: Content-Length\r\nContent-Length: 5\r\n", "hello"),
     {kOk},
     false,
     {fwd("POST /p HTTP/1.1", "Content-Length: 5\r\n", "hello")}},
    {"Connection naming Transfer-Encoding keeps the framing",
     post("Connection: Content-Length, Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n",
          "2\r\nhi\r\n0\r\n\r\n"),
     {kOk},
     false,
     {fwd("POST /p HTTP/1.1", "Transfer-Encoding: chunked\r\n", "2\r\nhi\r\n0\r\n\r\n")}},
    {"Connection naming X-Forwarded-For drops the spoofed value",
     "GET /x HTTP/1.1\r\nHost: a\r\nConnection: X-Forwarded-For\r\nX-Forwarded-For: "
     "6.6.6.6\r\n\r\n",
     {kOk},
     false,
     {fwd("GET /x HTTP/1.1")}},

    // The exchange after one that ends unusually is parsed as HTTP.
    {"an upgrade refused with 426, then a plain request",
     "GET /426 HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
     "GET /after HTTP/1.1\r\nHost: a\r\n\r\n",
     {"HTTP/1.1 426 Upgrade Required", kOk},
     false,
     {fwd("GET /426 HTTP/1.1", "Connection: Upgrade\r\nUpgrade: websocket\r\n"),
      fwd("GET /after HTTP/1.1")}},
    {"100-continue answered at once with 413 and the body never sent",
     "POST /413 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
     {"HTTP/1.1 413 Content Too Large"},
     true,
     {fwd("POST /413 HTTP/1.1", "Content-Length: 10\r\nExpect: 100-continue\r\n")}},
    {"the same with an upstream that closes",
     "POST /413-close HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
     {"HTTP/1.1 413 Content Too Large"},
     true,
     {fwd("POST /413-close HTTP/1.1", "Content-Length: 10\r\nExpect: 100-continue\r\n")}},
    {"HEAD answered with a length and no body",
     "HEAD /head-length HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n",
     {kOk, kOk},
     false,
     {fwd("HEAD /head-length HTTP/1.1", "", "", false), fwd("GET /after HTTP/1.1")},
     true},
    {"HEAD answered as chunked with no body",
     "HEAD /head-chunked HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n",
     {kOk, kOk},
     false,
     {fwd("HEAD /head-chunked HTTP/1.1", "", "", false), fwd("GET /after HTTP/1.1")},
     true},
    {"204 with a length",
     "GET /204-length HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n",
     {"HTTP/1.1 204 No Content", kOk},
     false,
     {fwd("GET /204-length HTTP/1.1"), fwd("GET /after HTTP/1.1")}},
    {"204 announcing chunks",
     "GET /204-chunked HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n",
     {"HTTP/1.1 204 No Content", kOk},
     false,
     {fwd("GET /204-chunked HTTP/1.1"), fwd("GET /after HTTP/1.1")}},
    {"304 with a length",
     "GET /304-length HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n",
     {"HTTP/1.1 304 Not Modified", kOk},
     false,
     {fwd("GET /304-length HTTP/1.1"), fwd("GET /after HTTP/1.1")}},
    {"304 announcing chunks",
     "GET /304-chunked HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n",
     {"HTTP/1.1 304 Not Modified", kOk},
     false,
     {fwd("GET /304-chunked HTTP/1.1"), fwd("GET /after HTTP/1.1")}},
    {"an HTTP/1.0 answer with chunks, then a plain request",
     "GET /http10-chunked HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n",
     {kOk, kOk},
     false,
     {fwd("GET /http10-chunked HTTP/1.1"), fwd("GET /after HTTP/1.1")}},

    // A successful CONNECT turns both connections into a tunnel: what follows its head is
    // relayed raw, never read as a request by the front server or by the upstream.
    {"CONNECT answered 200: the request behind it goes through the tunnel",
     "CONNECT tunnel:80 HTTP/1.1\r\nHost: a\r\n\r\nGET /hidden HTTP/1.1\r\nHost: a\r\n\r\n",
     {"HTTP/1.1 200 Connection Established"},
     true,
     {connectSeen("tunnel:80"), tunnelled("GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n")},
     true,
     true},
    {"CONNECT answered 200 with Content-Length: 0: the same",
     "CONNECT empty:80 HTTP/1.1\r\nHost: a\r\n\r\nGET /hidden HTTP/1.1\r\nHost: a\r\n\r\n",
     {kOk},
     true,
     {connectSeen("empty:80"), tunnelled("GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n")},
     true,
     true},
    {"CONNECT with a body answered 200: the body goes as framed, the rest through the tunnel",
     "CONNECT tunnel:80 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
     "GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n",
     {"HTTP/1.1 200 Connection Established"},
     true,
     {"CONNECT / HTTP/1.1\r\nHost: tunnel:80\r\nContent-Length: 5\r\nX-Forwarded-For: "
      "127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\nhello",
      tunnelled("GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n")},
     true,
     true},
    {"CONNECT answered 200 with nothing behind it",
     "CONNECT tunnel:80 HTTP/1.1\r\nHost: a\r\n\r\n",
     {"HTTP/1.1 200 Connection Established"},
     true,
     {connectSeen("tunnel:80"), tunnelled("")},
     true,
     true},
    {"CONNECT refused: the connection goes on as HTTP",
     "CONNECT refused:80 HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n",
     {"HTTP/1.1 407 Proxy Authentication Required", kOk},
     false,
     {connectSeen("refused:80"), fwd("GET /after HTTP/1.1")}},
};

// Test names and failure messages show the vector's description, not its bytes.
void PrintTo(const Vector& v, std::ostream* os) {
  *os << v.what;
}

std::string describe(const Seen& s) {
  return (s.tunnel ? tunnelled(s.bytes) : s.bytes) + (s.complete ? "" : "<cut>");
}

class Smuggling : public ::testing::TestWithParam<Vector> {};

TEST_P(Smuggling, UpstreamSeesWhatTheFrontParsed) {
  const Vector& v = GetParam();
  RecordingUpstream up(answerFor);
  FrontWithForwarder front(up.port());

  TestConn c(front.connect());
  ASSERT_GE(c.fd(), 0);
  c.send(v.send);
  for (size_t i = 0; i < v.answers.size(); ++i) {
    ClientResponse r = readResponse(c, v.headFirst && i == 0);
    EXPECT_EQ(r.statusLine, v.answers[i]) << "answer " << i;
    EXPECT_TRUE(r.complete) << "answer " << i;
  }
  std::vector<std::string> want = v.upstream;
  if (v.tunnel) c.shutdownWrite();
  if (v.closed) {
    EXPECT_TRUE(c.waitClosed()) << "the connection stays open";
    EXPECT_EQ(c.readToEnd(), "") << "bytes after the last answer";
  } else {
    // The connection still speaks HTTP where the last exchange left it.
    c.send(kProbe);
    EXPECT_EQ(readResponse(c).statusLine, kOk);
    want.push_back(kProbeSeen);
  }
  // A fresh connection is served normally: no stale upstream state, no 502.
  TestConn fresh(front.connect());
  fresh.send(kProbe);
  EXPECT_EQ(readResponse(fresh).statusLine, kOk);
  want.push_back(kProbeSeen);

  c.close();
  fresh.close();
  // Cut-off requests are recorded when the upstream connection ends, which may come last.
  std::vector<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  do {
    got.clear();
    for (const Seen& s : up.seen()) got.push_back(describe(s));
    std::sort(got.begin(), got.end());
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Smuggling, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return std::to_string(info.index) + "_" + name.substr(0, 60);
                         });

// The connection of a CONNECT answered "200" with "Content-Length: 0" is the user server's
// tunnel from then on: the next client's request must never be sent into it.
TEST(SmugglingConnect, NextClientNeverLandsOnATunnel) {
  RecordingUpstream up(answerFor);
  FrontWithForwarder front(up.port());

  TestConn tunnel(front.connect());
  tunnel.send("CONNECT empty:80 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(readResponse(tunnel, true).statusLine, kOk);

  // The tunnel stays open meanwhile.
  TestConn next(front.connect());
  next.send(kProbe);
  ClientResponse r = readResponse(next);
  EXPECT_EQ(r.statusLine, kOk);
  EXPECT_EQ(r.body, "ok");

  tunnel.close();
  next.close();
  std::vector<Seen> seen;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    seen = up.seen();
  }
  ASSERT_EQ(seen.size(), 3u);
  std::optional<int> tunnelConn;
  std::optional<int> probeConn;
  for (const Seen& s : seen) {
    if (s.tunnel) {
      EXPECT_EQ(s.bytes, "") << "bytes sent into the tunnel";
    } else if (s.bytes.starts_with("CONNECT ")) {
      tunnelConn = s.connection;
    } else {
      EXPECT_EQ(s.bytes, kProbeSeen);
      probeConn = s.connection;
    }
  }
  ASSERT_TRUE(tunnelConn && probeConn);
  EXPECT_NE(*tunnelConn, *probeConn) << "the request went into the tunnel's connection";
}

// A response framed in a way that one hop may read otherwise than the next (an HTTP/1.0
// answer with a transfer coding) ends its upstream connection: the next request goes on a
// new one.
TEST(SmugglingResponse, FaultyFramingEndsTheUpstreamConnection) {
  for (const char* path : {"/http10-chunked", "/http10-chunked-length"}) {
    RecordingUpstream up(answerFor);
    FrontWithForwarder front(up.port());
    TestConn c(front.connect());
    c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n" + kProbe);
    for (int i = 0; i < 2; ++i) {
      ClientResponse r = readResponse(c);
      EXPECT_EQ(r.statusLine, kOk) << path << " answer " << i;
      EXPECT_EQ(r.body, "ok") << path << " answer " << i;
    }
    c.close();
    std::vector<Seen> seen = up.seen();
    ASSERT_EQ(seen.size(), 2u) << path;
    EXPECT_EQ(seen[0].bytes, fwd("GET " + std::string(path) + " HTTP/1.1")) << path;
    EXPECT_EQ(seen[1].bytes, kProbeSeen) << path;
    EXPECT_NE(seen[0].connection, seen[1].connection) << path << ": the connection was reused";
  }
}

}  // namespace
}  // namespace kodaru::http::testing
