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
  }
  return a;
}

struct Vector {
  const char* what;
  std::string send;                   // raw client bytes
  std::vector<std::string> answers;   // status lines the client gets, in order
  bool closed;                        // the connection ends after them (else a probe follows)
  std::vector<std::string> upstream;  // requests the upstream reads; "<cut>" marks one cut off
  bool headFirst = false;             // the first answer is to HEAD (no body)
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
    {"HTTP/1.0 ignores the coding and uses the length",
     "POST /p HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
     {kOk},
     true,
     {fwd("POST /p HTTP/1.1", "Content-Length: 3\r\n", "abc")}},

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
};

// Test names and failure messages show the vector's description, not its bytes.
void PrintTo(const Vector& v, std::ostream* os) {
  *os << v.what;
}

std::string describe(const Seen& s) {
  return s.bytes + (s.complete ? "" : "<cut>");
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

}  // namespace
}  // namespace kodaru::http::testing
