// Request heads: accepted requests and refusals, each fed whole and split at every byte.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "http/request_parser.hpp"

namespace kodaru::http {
namespace {

// A parsed request in one comparable line.
std::string summary(const Request& r, const ParsedHead& p) {
  // The words such as close, chunked and continue are appended only when their flag is set, so an
  // expected string that lacks one also asserts that the flag is false. The length is printed in
  // each case, which lets the table tell an empty body (len=0) from a chunked one (len=-1).
  std::string s =
      r.method + " " + r.requestUri + " path=" + r.url.path + " " + r.proto() + " host=" + r.host +
      " len=" + std::to_string(r.contentLength) + (r.chunked ? " chunked" : "") +
      (r.close ? " close" : "") + (p.expectContinue ? " continue" : "") +
      (p.expectationFailed ? " expectation-failed" : "") + (p.http2Preface ? " preface" : "");
  // One bracket per value, in the order the header set keeps its fields and not in order of
  // arrival: the row that sends x-foo-BAR before ACCEPT expects Accept first.
  for (const auto& f : r.header) {
    for (const auto& v : f.values) s += " [" + f.name + ": " + v + "]";
  }
  return s;
}

// What one feeding of the scanner came to. Two of these are compared to show that the way the
// bytes were cut makes no difference.
struct Outcome {
  std::string result;  // the summary, or "refused: <status line>", or "incomplete"
  // Offset just past the head, counted from the first byte fed, so empty lines before the request
  // line are included. It is 0 for an incomplete or too large head.
  size_t consumed = 0;
};

// Plays a connection's read loop: each piece is appended to one buffer, and the scanner is given
// the whole buffer again, not just the new bytes. The first complete head or refusal ends the run,
// so later pieces are not looked at. For the "simple" row cut at 10, the first scan asks for more
// and the second finds the end at 27.
Outcome run(const std::vector<std::string_view>& pieces) {
  HeadScanner scanner;
  std::string buf;
  for (std::string_view piece : pieces) {
    buf.append(piece);
    switch (scanner.scan(buf)) {
      case HeadScanner::Status::kNeedMore:
        // This continue belongs to the for loop, not to the switch: it fetches the next piece. If
        // there is none, the loop ends and the result is "incomplete".
        continue;
      case HeadScanner::Status::kTooLarge:
        // The scanner alone decides this, before any parsing, so the text is written by hand and
        // has no reason phrase, unlike the refusals taken from refusalResponse() below.
        return {"refused: 431", 0};
      case HeadScanner::Status::kComplete: {
        Request req;
        std::string_view head(buf);
        // The parser gets only the bytes between the two offsets, so the start of a following
        // request stays out of it. In the row "next request stays", GET /2 begins at offset 27 and
        // is left in the buffer.
        ParsedHead p = parseRequestHead(
            head.substr(scanner.headStart(), scanner.headEnd() - scanner.headStart()), req);
        if (p.refusal != Refusal::kNone) {
          // Takes the status out of the full answer: the 9 characters of "HTTP/1.1 " are skipped
          // and the text up to the first CR is kept. For "400 Bad Request" the CR is at 24, which
          // leaves 24 - 9 = 15 characters.
          std::string_view answer = refusalResponse(p.refusal);
          return {"refused: " + std::string(answer.substr(9, answer.find('\r') - 9)),
                  scanner.headEnd()};
        }
        return {summary(req, p), scanner.headEnd()};
      }
    }
  }
  return {"incomplete", 0};
}

struct Case {
  const char* name;
  // Built from a plain literal, so it would end at the first NUL; a row that needs such a byte
  // must give its length.
  std::string input;
  // Compared exactly, details after the reason phrase included: a blank inside a field name gives
  // "invalid header name", X@Y gives the bare 400, and "Host : a" counts as a missing Host.
  std::string want;
};

// Built once, on the first call, and returned by reference, so views cut from the inputs stay
// valid throughout the test.
const std::vector<Case>& cases() {
  // In the expected strings Host appears as host= and not among the bracketed fields, and
  // Transfer-Encoding is gone once the request is marked chunked. Content-Length stays as a field,
  // equal repeats folded into one, but beside chunked it is dropped and close is set. Expect stays
  // visible whether or not it leads to "continue", which in these rows takes both HTTP/1.1 and a
  // body.
  static const std::vector<Case> kCases = {
      // Accepted.
      {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / path=/ HTTP/1.1 host=a len=0"},
      {"bare LF lines", "GET /x HTTP/1.1\nHost: a\n\n", "GET /x path=/x HTTP/1.1 host=a len=0"},
      {"empty lines before", "\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET / path=/ HTTP/1.1 host=a len=0"},
      {"canonical names, trimmed values",
       "GET / HTTP/1.1\r\nhost: a\r\nx-foo-BAR:  \t v  1 \t\r\nACCEPT:\r\nx-foo-bar: v2\r\n\r\n",
       "GET / path=/ HTTP/1.1 host=a len=0 [Accept: ] [X-Foo-Bar: v  1] [X-Foo-Bar: v2]"},
      {"value with obs-text", "GET / HTTP/1.1\r\nHost: a\r\nX: caf\xC3\xA9\r\n\r\n",
       "GET / path=/ HTTP/1.1 host=a len=0 [X: caf\xC3\xA9]"},
      {"content length", "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n",
       "POST /p path=/p HTTP/1.1 host=a len=12 [Content-Length: 12]"},
      {"repeated equal content length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       "POST / path=/ HTTP/1.1 host=a len=3 [Content-Length: 3]"},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n",
       "POST / path=/ HTTP/1.1 host=a len=-1 chunked"},
      {"chunked wins over content length, and the connection ends after it",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / path=/ HTTP/1.1 host=a len=-1 chunked close"},
      {"connection close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo, Close\r\n\r\n",
       "GET / path=/ HTTP/1.1 host=a len=0 close [Connection: foo, Close]"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET / path=/ HTTP/1.0 host= len=0 close"},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET / path=/ HTTP/1.0 host= len=0 [Connection: Keep-Alive]"},
      {"HTTP/1.2 is 1.x", "GET / HTTP/1.2\r\nHost: a\r\n\r\n",
       "GET / path=/ HTTP/1.2 host=a len=0"},
      {"absolute form wins over Host", "GET http://b:8/x?q HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET http://b:8/x?q path=/x HTTP/1.1 host=b:8 len=0"},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET / path=/ HTTP/1.1 host= len=0"},
      {"CONNECT needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       "CONNECT example.com:443 path= HTTP/1.1 host=example.com:443 len=0"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       "OPTIONS * path=* HTTP/1.1 host=a len=0"},
      {"preface", "PRI * HTTP/2.0\r\n\r\n", "PRI * path=* HTTP/2.0 host= len=0 close preface"},
      {"expect continue with body",
       "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
       "PUT / path=/ HTTP/1.1 host=a len=1 continue [Content-Length: 1] [Expect: 100-Continue]"},
      {"expect continue without body", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n",
       "GET / path=/ HTTP/1.1 host=a len=0 [Expect: 100-continue]"},
      {"expect continue on HTTP/1.0",
       "PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
       "PUT / path=/ HTTP/1.0 host= len=1 close [Content-Length: 1] [Expect: 100-continue]"},
      {"other expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n",
       "GET / path=/ HTTP/1.1 host=a len=0 expectation-failed [Expect: 200-ok]"},
      {"empty expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect:\r\n\r\n",
       "GET / path=/ HTTP/1.1 host=a len=0 [Expect: ]"},
      {"next request stays", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\n",
       "GET / path=/ HTTP/1.1 host=a len=0"},
      // Refused.
      {"no version", "GET /\r\n\r\n", "refused: 400 Bad Request"},
      {"double space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", "refused: 400 Bad Request"},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", "refused: 400 Bad Request"},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", "refused: 400 Bad Request"},
      {"version without minor", "GET / HTTP/1\r\nHost: a\r\n\r\n", "refused: 400 Bad Request"},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", "refused: 400 Bad Request"},
      {"control byte in target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n",
       "refused: 400 Bad Request"},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "refused: 400 Bad Request"},
      {"relative target", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", "refused: 400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n",
       "refused: 400 Bad Request"},
      {"folded header", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n",
       "refused: 400 Bad Request"},
      {"bare CR in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n",
       "refused: 400 Bad Request"},
      {"name not a token", "GET / HTTP/1.1\r\nHost: a\r\nX@Y: a\r\n\r\n",
       "refused: 400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
       "refused: 400 Bad Request"},
      {"negative content length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
       "refused: 400 Bad Request"},
      {"empty content length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",
       "refused: 400 Bad Request"},
      {"huge content length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "refused: 400 Bad Request"},
      {"conflicting content lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "refused: 400 Bad Request"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "refused: 400 Bad Request"},
      {"two Host fields in different cases", "GET / HTTP/1.1\r\nHost: a\r\nhOST: b\r\n\r\n",
       "refused: 400 Bad Request"},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n",
       "refused: 400 Bad Request: missing required Host header"},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "refused: 400 Bad Request: malformed Host header"},
      {"malformed Host on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n",
       "refused: 400 Bad Request: malformed Host header"},
      {"space in name", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n",
       "refused: 400 Bad Request: invalid header name"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
       "refused: 400 Bad Request: missing required Host header"},
      {"HTTP/2 without preface", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       "refused: 505 HTTP Version Not Supported: unsupported protocol version"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n",
       "refused: 505 HTTP Version Not Supported: unsupported protocol version"},
      {"PRI with a path", "PRI / HTTP/2.0\r\n\r\n",
       "refused: 505 HTTP Version Not Supported: unsupported protocol version"},
      {"gzip transfer encoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "refused: 501 Not Implemented"},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "refused: 501 Not Implemented"},
      {"chunked in a list",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "refused: 501 Not Implemented"},
      // HTTP/1.0 knows no transfer coding: its framing is faulty, whatever else it says.
      {"HTTP/1.0 with a coding and a length",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n",
       "refused: 400 Bad Request"},
      {"HTTP/1.0 chunked, kept alive",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
       "refused: 400 Bad Request"},
      {"HTTP/1.0 chunked with a length, kept alive",
       "POST / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       "refused: 400 Bad Request"},
      {"HTTP/1.0 with an empty coding", "GET / HTTP/1.0\r\nTransfer-Encoding:\r\n\r\n",
       "refused: 400 Bad Request"},
      {"incomplete head", "GET / HTTP/1.1\r\nHost: a\r\n", "incomplete"},
  };
  return kCases;
}

// Each input is fed in three ways: whole, in two pieces, and one byte at a time. A socket may
// deliver a head in any pieces, so the answer must be the same in all of them.
TEST(RequestHead, WholeAndSplitAtEveryByte) {
  for (const Case& c : cases()) {
    std::string_view in(c.input);
    Outcome whole = run({in});
    EXPECT_EQ(whole.result, c.want) << c.name;
    // Both ends are included: at cut 0 the scanner first sees an empty buffer and must ask for
    // more, and at in.size() the second piece is empty. The 27 bytes of the "simple" row give 28
    // splits.
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      Outcome split = run({in.substr(0, cut), in.substr(cut)});
      EXPECT_EQ(split.result, c.want) << c.name << " split at " << cut;
      // Compared with the whole run and not with a number in the table: the end of the head must
      // not move, even when the cut falls between CR and LF or bytes of a next request follow.
      EXPECT_EQ(split.consumed, whole.consumed) << c.name << " split at " << cut;
    }
    // With single bytes there is one scan per byte until the head ends, so each line end arrives
    // in parts.
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    EXPECT_EQ(run(bytes).result, c.want) << c.name << " byte by byte";
  }
}

TEST(RequestHead, SizeLimit) {
  // A head of exactly the limit, terminators included, is accepted; one byte more is not.
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  // The first CRLF ends the X-Pad line, the second is the empty line that ends the head.
  std::string end = "\r\n\r\n";
  // start is 16 + 9 + 7 = 32 bytes and end is 4, so the padding is the limit less 36. The
  // subtraction is unsigned and needs a limit no smaller than that.
  std::string fits =
      start + std::string(kMaxRequestHeadBytes - start.size() - end.size(), 'x') + end;
  // Checks the sum above first: with a head one byte off, the results below would say nothing
  // about the exact limit.
  ASSERT_EQ(fits.size(), kMaxRequestHeadBytes);
  std::string over =
      start + std::string(kMaxRequestHeadBytes + 1 - start.size() - end.size(), 'x') + end;

  HeadScanner s1;
  EXPECT_EQ(s1.scan(fits), HeadScanner::Status::kComplete);
  EXPECT_EQ(s1.headEnd(), kMaxRequestHeadBytes);
  HeadScanner s2;
  // The end of the head is in the buffer here, yet the answer is a refusal: an end found past the
  // limit does not count.
  EXPECT_EQ(s2.scan(over), HeadScanner::Status::kTooLarge);
  // Too large is known as soon as the limit is reached without an end, in any arrival order.
  HeadScanner s3;
  EXPECT_EQ(s3.scan(std::string_view(over).substr(0, 1000)), HeadScanner::Status::kNeedMore);
  // One byte short of the limit, the next byte could still complete the head, so the scanner has
  // to wait.
  EXPECT_EQ(s3.scan(std::string_view(over).substr(0, kMaxRequestHeadBytes - 1)),
            HeadScanner::Status::kNeedMore);
  // The text is one byte longer than the limit, so this prefix lacks just the final LF: the limit
  // is used up and no end has been seen.
  EXPECT_EQ(s3.scan(std::string_view(over).substr(0, kMaxRequestHeadBytes)),
            HeadScanner::Status::kTooLarge);
  // Many small header lines count the same way: no limit on their number.
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (many.size() + 6 <= kMaxRequestHeadBytes - 2) many += "X: 1\r\n";
  // The loop kept 2 bytes free for this empty line. It adds 6 bytes at a time, so the finished
  // head is at most 5 bytes under the limit and not over it.
  many += "\r\n";
  HeadScanner s4;
  ASSERT_EQ(s4.scan(many), HeadScanner::Status::kComplete);
  Request req;
  EXPECT_EQ(parseRequestHead(many, req).refusal, Refusal::kNone);
  // The repeats are gathered as values of one field. More than 100000 lines of 6 bytes take over
  // 600000 bytes, so this check also needs a limit above that.
  EXPECT_GT(req.header.values("X")->size(), 100000u);
}

// A large head's set is made at its size, not grown in steps (which leaves up to half of it
// unused while the request is in flight), and holds every field in order, a repeated name's
// values in arrival order, whether the repeats come together or apart.
TEST(RequestHead, LargeHeadSetHoldsNoSpareRoom) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  const size_t distinct = 3000;
  // Counts down from 2999, so the names arrive as x-102999 to x-100000, the reverse of the order
  // the set must hold. Adding 100000 gives each number six digits, which makes text order equal to
  // number order.
  for (size_t i = distinct; i-- > 0;) head += "x-" + std::to_string(100000 + i) + ": v\r\n";
  // Three spellings of one name: two side by side and one after A, so a repeat is joined both to
  // its neighbour and to an earlier field.
  head += "X-Rep: 1\r\nx-rep: 2\r\nA: a\r\nX-REP: 3\r\n\r\n";
  Request req;
  ASSERT_EQ(parseRequestHead(head, req).refusal, Refusal::kNone);
  std::vector<Header::Field>& fields = req.header.fields();
  // The 3000 numbered names plus A and X-Rep; Host is kept outside the set.
  ASSERT_EQ(fields.size(), distinct + 2);
  // Room for a few more at most: lines are counted as spelt (Host, a repeat in other letter
  // case, a repeat apart from the first); grown in steps, the set would have room for 4096.
  EXPECT_LE(fields.capacity(), fields.size() + 4);
  // The set is in byte order of the canonical names: A, then X-1..., then X-Rep, since R sorts
  // after the digits.
  EXPECT_EQ(fields.front().name, "A");
  EXPECT_EQ(fields[1].name, "X-100000");
  EXPECT_EQ(fields.back().name, "X-Rep");
  EXPECT_EQ(fields.back().values, (FieldValues{"1", "2", "3"}));
}

// A head of many short fields is held in a small multiple of its bytes while the request is in
// flight: per field, no list of its own on the heap beside the field's entry in the set.
TEST(RequestHead, ManyShortFieldsHeldInASmallMultipleOfTheirBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators count the heap their own way";
#else
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  // The highest index, 89999, is 15f8f in hex, so five digits hold each one. The head comes to 25
  // + 900000 + 2 = 900027 bytes.
  const size_t fields = 90000;
  // A line takes 10 characters, and 11 with the NUL that snprintf adds.
  char line[16];
  for (size_t i = fields; i-- > 0;) {
    std::snprintf(line, sizeof line, "x%05zx:a\r\n", i);
    head += line;
  }
  head += "\r\n";
  // In use from the heap and in blocks mapped on their own (a large set's list).
  auto inUse = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // Read after the head is built, so the head's own bytes are not counted. Anything else allocated
  // and kept before the second reading would be charged to the request.
  const size_t before = inUse();
  // On the heap so that the Request object itself is counted too. It must still be alive when the
  // second reading is taken.
  auto req = std::make_unique<Request>();
  ASSERT_EQ(parseRequestHead(head, *req).refusal, Refusal::kNone);
  ASSERT_EQ(req->header.size(), fields);
  // The bound below is 9 * 900027, about 8.1 million bytes or 90 per field. With 32-byte strings
  // and an 8-byte pointer an entry is 72 bytes, about 6.5 million in all, which leaves some room
  // but not enough for a heap block per field.
  const size_t held = inUse() - before;
  // Each line is 10 bytes; a field costs its entry in the set (two strings and a pointer) and
  // nothing else. With a list of its own per field it came to more than 10 times the bytes.
  EXPECT_LT(held, 9 * head.size()) << held << " bytes held for " << head.size();
#endif
}

// Pins the answers byte for byte, since run() looks only at the status line. None has a
// Content-Length: the closing of the connection marks the end of the body.
TEST(RequestHead, RefusalBytes) {
  EXPECT_EQ(refusalResponse(Refusal::kHeadTooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_EQ(refusalResponse(Refusal::kBadRequest),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request");
  EXPECT_EQ(refusalResponse(Refusal::kMissingHost),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
            "header");
  EXPECT_EQ(refusalResponse(Refusal::kUnsupportedVersion),
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "505 HTTP Version Not Supported: unsupported protocol version");
  // The one answer here whose body differs from its status text.
  EXPECT_EQ(refusalResponse(Refusal::kUnsupportedTransferEncoding),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nUnsupported transfer encoding");
}

}  // namespace
}  // namespace kodaru::http
