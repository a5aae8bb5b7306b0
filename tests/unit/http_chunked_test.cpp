// Chunked body decoding: valid and broken streams, each also fed split at every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/chunked.hpp"

namespace kodaru::http {
namespace {

// Runs one table of chunked streams through the decoder whole, cut in two at each position, and
// byte by byte, expecting the same result however the input is cut. decodePieces feeds the pieces
// and gathers an Outcome, which expectOutcome compares with the table row. The decoder carries its
// state from call to call, so each run starts with a fresh one. Two more tests call decode
// directly, for the trailer limit and for where the returned data points.
struct Outcome {
  std::string data;
  std::string error;  // empty when decoding succeeded
  bool done = false;
  std::string trailers;  // "Name=value;" per trailer value
  size_t leftover = 0;   // input bytes not consumed after the end
};

Outcome decodePieces(const std::vector<std::string_view>& pieces, ChunkedDecoder& d) {
  Outcome out;
  size_t total = 0;
  size_t used = 0;
  for (std::string_view piece : pieces) {
    total += piece.size();
    // One decode call may take only part of a piece, so the rest is offered again until the piece
    // is used up or the body ends.
    while (!piece.empty() && !d.done()) {
      auto r = d.decode(piece);
      if (!r) {
        // Returns early, so done and leftover keep their defaults after an error.
        out.error = r.error().text();
        return out;
      }
      out.data.append(r->data);
      used += r->consumed;
      // Without this, a call that takes nothing would repeat forever on the same bytes.
      if (r->consumed == 0) break;
      piece.remove_prefix(r->consumed);
    }
  }
  out.done = d.done();
  // Values are grouped by field: x-sum, Expires and X-Sum lines come out as
  // "Expires=never;X-Sum=42;X-Sum=43;".
  for (const auto& f : d.trailer()) {
    for (const auto& v : f.values) out.trailers += f.name + "=" + v + ";";
  }
  // Pieces after the end count in total but not in used: 27 bytes with an 11-byte body leave 16.
  out.leftover = total - used;
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::string data;
  std::string error;  // expected error text, or "" for success
  std::string trailers = "";
  bool done = true;
  size_t leftover = 0;
};

const std::vector<Case>& cases() {
  // Inputs with a zero byte give their length, as a plain literal would be cut there. The "too
  // large" size is one above the "largest size" row.
  static const std::vector<Case> kCases = {
      {"single", "5\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"several", "3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", "abcd", ""},
      {"hex upper and lower", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       "01234567890123456789", ""},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", ""},
      {"extension ignored", "5;name=value;x\r\nhello\r\n0;last\r\n\r\n", "hello", ""},
      {"blank before extension", "5 ;ext\r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"blank before line end", "5\t \r\nhello\r\n0\r\n\r\n", "hello", ""},
      {"trailers", "2\r\nhi\r\n0\r\nx-sum: 42 \r\nExpires:  never\r\nX-Sum: 43\r\n\r\n", "hi", "",
       "Expires=never;X-Sum=42;X-Sum=43;"},
      {"empty body", "0\r\n\r\n", "", ""},
      {"bytes after the end stay", "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "a", "", "", true, 16},
      {"binary data with CRLF inside", std::string("4\r\n\r\n\0\n\r\n0\r\n\r\n", 14),
       std::string("\r\n\0\n", 4), ""},
      {"incomplete", "5\r\nhel", "hel", "", "", false},
      {"incomplete trailer", "0\r\nA: b\r\n", "", "", "A=b;", false},
      {"largest size", "fffffffffffffff\r\nab", "ab", "", "", false},
      {"no size", "\r\nhello\r\n0\r\n\r\n", "", "invalid byte in chunk length"},
      {"not hex", "g\r\n", "", "invalid byte in chunk length"},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", "", "invalid byte in chunk length"},
      {"sign", "+5\r\nhello\r\n", "", "invalid byte in chunk length"},
      {"blank before size", " 5\r\nhello\r\n", "", "invalid byte in chunk length"},
      {"digit after blank", "5 5\r\n", "", "invalid byte in chunk length"},
      {"bare LF after size", "5\nhello\r\n0\r\n\r\n", "", "invalid byte in chunk length"},
      {"CR without LF after size", "5\rhello", "", "malformed chunked encoding"},
      {"data longer than size", "3\r\nabcd\r\n0\r\n\r\n", "abc", "malformed chunked encoding"},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", "abc", "malformed chunked encoding"},
      {"too large", "1000000000000000\r\n", "", "chunk length too large"},
      {"control byte in extension", std::string("5;a\0b\r\n", 7), "",
       "invalid byte in chunk extension"},
      {"bare LF in extension", "5;a\nhello", "", "invalid byte in chunk extension"},
      {"extension flood", "5;" + std::string(5000, 'x') + "\r\n", "", "chunk size line too long"},
      {"trailer without colon", "0\r\nnocolon\r\n\r\n", "", "malformed trailer line"},
      {"folded trailer", "0\r\nA: b\r\n c\r\n\r\n", "", "malformed trailer line"},
      {"trailer bare LF", "0\r\nA: b\n\r\n", "", "malformed chunked encoding"},
      {"final bare LF", "0\r\n\n", "", "malformed chunked encoding"},
  };
  return kCases;
}

void expectOutcome(const Case& c, const Outcome& got, const std::string& how) {
  EXPECT_EQ(got.error, c.error) << c.name << how;
  // Rows that expect an error are compared by its text alone.
  if (!c.error.empty()) return;
  EXPECT_EQ(got.data, c.data) << c.name << how;
  EXPECT_EQ(got.done, c.done) << c.name << how;
  EXPECT_EQ(got.trailers, c.trailers) << c.name << how;
  EXPECT_EQ(got.leftover, c.leftover) << c.name << how;
}

TEST(ChunkedDecoder, WholeInput) {
  for (const Case& c : cases()) {
    ChunkedDecoder d;
    expectOutcome(c, decodePieces({c.input}, d), "");
  }
}

TEST(ChunkedDecoder, SplitAtEveryByte) {
  for (const Case& c : cases()) {
    std::string_view in(c.input);
    // Both ends are included; the empty piece they produce is skipped by decodePieces.
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      ChunkedDecoder d;
      expectOutcome(c, decodePieces({in.substr(0, cut), in.substr(cut)}, d),
                    " split at " + std::to_string(cut));
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    ChunkedDecoder d;
    expectOutcome(c, decodePieces(bytes, d), " byte by byte");
  }
}

TEST(ChunkedDecoder, TrailerLimitAndStickyFailure) {
  // The limit of 16 is below the 23 bytes of the trailer line itself.
  ChunkedDecoder d(16);
  auto r = d.decode("0\r\nA-Long-Name: some value\r\n\r\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "trailer section too large");
  EXPECT_FALSE(d.done());
  // A broken stream stays broken whatever comes next.
  EXPECT_FALSE(d.decode("\r\n"));
}

TEST(ChunkedDecoder, DataIsAViewIntoTheInput) {
  ChunkedDecoder d;
  std::string in = "4\r\nabcd\r\n0\r\n\r\n";
  auto r = d.decode(in);
  ASSERT_TRUE(r);
  // The data starts after the 3 bytes of "4\r\n" and is not a copy, so it is valid only as long as
  // the input is.
  EXPECT_EQ(r->data.data(), in.data() + 3);
  // 3 bytes of size line plus 4 of data: the call returns before the line end that closes the
  // chunk.
  EXPECT_EQ(r->consumed, 7u);
}

}  // namespace
}  // namespace kodaru::http
