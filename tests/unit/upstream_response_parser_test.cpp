// Upstream response heads: the end-of-head scan over every split of the input, parsing, and
// body framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "http/response_parser.hpp"

namespace kodaru::http {
namespace {

// Feeds the bytes in two pieces split at every position, as reads may deliver them.
void expectEndAtEverySplit(const std::string& bytes, size_t want) {
  for (size_t split = 0; split <= bytes.size(); ++split) {
    size_t scanned = 0;
    size_t end = findHeadEnd(std::string_view(bytes).substr(0, split), scanned);
    if (end == 0) end = findHeadEnd(bytes, scanned);
    EXPECT_EQ(end, want) << "split at " << split << " of " << bytes;
  }
  // And one byte at a time.
  size_t scanned = 0;
  size_t end = 0;
  for (size_t n = 1; n <= bytes.size() && end == 0; ++n) {
    end = findHeadEnd(std::string_view(bytes).substr(0, n), scanned);
  }
  EXPECT_EQ(end, want) << "byte by byte: " << bytes;
}

TEST(FindHeadEnd, EverySplit) {
  struct Case {
    std::string bytes;
    size_t want;  // 0: incomplete
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25},
      {"HTTP/1.1 200 OK\n\nbody", 17},
      {"HTTP/1.1 200 OK\r\nA: b\n\r\n", 24},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r", 0},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", 0},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 25},
      // Longer heads, searched sixteen bytes at a time: the end in a block, across two, and
      // lines that end just before a block's last byte.
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nhello world\n",
       65},
      {"HTTP/1.1 200 OK\r\nServer: abcdefghijklm\r\nX: 0123456789abcde\r\n\n\r\n", 61},
      {"HTTP/1.1 204 No Content\nDate: Thu, 17 Dec 2026 21:57:43 GMT\nA: b\n\nrest", 66},
      {"HTTP/1.1 200 OK\r\nX-Long: 0123456789012345678901234567890123456789\r\n\r", 0},
  };
  for (const auto& c : cases) expectEndAtEverySplit(c.bytes, c.want);
}

TEST(ParseResponseHead, Accepted) {
  auto h = parseResponseHead(
      "HTTP/1.0 404 Not  Found \r\ncontent-TYPE:  text/plain \r\nX-A: 1\r\nx-a: 2\r\n"
      "X-Fold: one\r\n  two\r\n\tthree\r\nEmpty:\r\n\r\n");
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->protoMajor, 1);
  EXPECT_EQ(h->protoMinor, 0);
  EXPECT_EQ(h->status, 404);
  EXPECT_EQ(h->reason, "Not  Found ");
  EXPECT_EQ(h->header.get("Content-Type"), "text/plain");
  EXPECT_EQ(*h->header.values("X-A"), (FieldValues{"1", "2"}));
  EXPECT_EQ(h->header.get("X-Fold"), "one two three");
  EXPECT_TRUE(h->header.has("Empty"));

  auto bare = parseResponseHead("HTTP/1.1 101\n\n");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->status, 101);
  EXPECT_EQ(bare->reason, "");
  EXPECT_FALSE(bare->interim());
  EXPECT_TRUE(parseResponseHead("HTTP/1.1 103 Early Hints\r\n\r\n")->interim());
}

// The field set is the same whichever way the head is parsed: short heads in one pass, folded
// or long ones line by line.
TEST(ParseResponseHead, FieldSetSortedWithRepeatsInOrder) {
  const std::string lines =
      "zeta: 1\r\nContent-type: a/b\r\nX-Dup: first\r\nalpha: \tA \r\nx-dup: second\r\n"
      "Etag: \"e\"\r\nX-DUP: third\r\n";
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Alpha", {"A"}},
      {"Content-Type", {"a/b"}},
      {"Etag", {"\"e\""}},
      {"X-Dup", {"first", "second", "third"}},
      {"Zeta", {"1"}}};
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += "X-Fill-" + std::to_string(100 + i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string head;
    size_t fillers;
  } cases[] = {
      {"short", "HTTP/1.1 200 OK\r\n" + lines + "\r\n", 0},
      {"folded", "HTTP/1.1 200 OK\r\n" + lines + "Fold: x\r\n \r\n\r\n", 0},
      {"long", "HTTP/1.1 200 OK\r\n" + lines + filler + "\r\n", 40},
  };
  for (const auto& c : cases) {
    auto h = parseResponseHead(c.head);
    ASSERT_TRUE(h.ok()) << c.what << ": " << h.error().text();
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const Header::Field& f : h->header) {
      if (f.name.starts_with("X-Fill-") || f.name == "Fold") continue;
      got.emplace_back(f.name, std::vector<std::string>(f.values.begin(), f.values.end()));
    }
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(h->header.size(),
              want.size() + c.fillers + (c.head.find("Fold") != std::string::npos))
        << c.what;
    EXPECT_TRUE(std::is_sorted(
        h->header.begin(), h->header.end(),
        [](const Header::Field& a, const Header::Field& b) { return a.name < b.name; }))
        << c.what;
  }
}

// A folded line continues the value it follows, also when that is a repeat of a name seen
// earlier, and the set is put in order after: the repeat's values stay in arrival order.
TEST(ParseResponseHead, FoldedRepeatsContinueTheirOwnValue) {
  auto h = parseResponseHead(
      "HTTP/1.1 200 OK\r\nB: 1\r\nA: a\r\nb: 2\r\n more\r\n\tand more\r\nA: a2\r\nB: 3\r\n\r\n");
  ASSERT_TRUE(h.ok()) << h.error().text();
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const Header::Field& f : h->header) {
    got.emplace_back(f.name, std::vector<std::string>(f.values.begin(), f.values.end()));
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"A", {"a", "a2"}}, {"B", {"1", "2 more and more", "3"}}};
  EXPECT_EQ(got, want);
}

// A head is parsed into the fields of sets destroyed before it, whatever their shape: nothing
// of theirs is left in it.
TEST(ParseResponseHead, FilledOverSpareSetsExactly) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nDate: Thu, 17 Dec 2026 21:57:43 GMT\r\nB: 1\r\nb: 2\r\nC: c\r\n\r\n";
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"B", {"1", "2"}}, {"C", {"c"}}, {"Date", {"Thu, 17 Dec 2026 21:57:43 GMT"}}};
  struct Shape {
    const char* what;
    size_t fields;
    size_t values;
    size_t valueBytes;
    size_t sets;   // how many such sets are left
    size_t loose;  // how many loose fields (of that shape) are left
  } shapes[] = {
      {"none", 0, 0, 0, 0, 0},
      {"fewer fields", 1, 1, 1, 1, 0},
      {"fewer fields, made up from other sets", 1, 1, 1, 3, 0},
      {"more fields", 9, 1, 40, 1, 0},
      {"more values each", 3, 4, 2, 1, 0},
      {"fewer values, long ones", 2, 1, 200, 2, 0},
      {"values as long as the new ones", 3, 2, 1, 1, 0},
      {"no set, loose fields", 1, 3, 40, 0, 2},
      {"fewer fields, made up from loose ones", 1, 2, 1, 1, 4},
  };
  for (const auto& shape : shapes) {
    while (!Header::takeSpareFields().empty()) {
    }
    Header::Field left;
    while (Header::takeLooseField(left)) {
    }
    for (size_t i = 0; i < shape.loose; ++i) {
      Header::keepLooseField(
          Header::Field{"Loose-" + std::to_string(i),
                        FieldValues(shape.values, std::string(shape.valueBytes, 'l'))});
    }
    for (size_t set = 0; set < shape.sets; ++set) {
      Header spare;
      for (size_t i = 0; i < shape.fields; ++i) {
        for (size_t k = 0; k < shape.values; ++k) {
          spare.add("Old-" + std::to_string(i), std::string(shape.valueBytes, 'o'));
        }
      }
    }
    auto h = parseResponseHead(head);
    ASSERT_TRUE(h.ok()) << shape.what;
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (const Header::Field& f : h->header) {
      got.emplace_back(f.name, std::vector<std::string>(f.values.begin(), f.values.end()));
    }
    EXPECT_EQ(got, want) << shape.what;
  }
}

// A blank folded line changes no value, but sends the whole head down the line-by-line path:
// random heads parse the same (fields, order of repeated values, errors) both ways, across
// the stack path's limits of fields and name bytes.
TEST(ParseResponseHead, StackPathAgreesWithLineByLine) {
  const std::vector<std::string> names = {"a",
                                          "B",
                                          "x-y",
                                          "Content-Length",
                                          "SET-cookie",
                                          "-",
                                          "x_1",
                                          "X-",
                                          "a-B-c",
                                          "\xc3\xa9",
                                          "a b",
                                          "",
                                          "q\x7f",
                                          std::string(120, 'n'),
                                          std::string(300, 'M')};
  const std::vector<std::string> values = {
      "v",    " ", "\t", "\x80\xff", "\x7f", "\x01", "a, b", ",", "0123456789abcdef0123",
      "x\ty", "\r"};
  std::mt19937 rng(20261217);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string eol = rng() % 4 == 0 ? "\n" : "\r\n";
    std::string lines;
    size_t count = rng() % 40;
    for (size_t i = 0; i < count; ++i) {
      // Mostly valid names from a few spellings, so that repeats and their order matter.
      std::string name = rng() % 8 ? names[rng() % 9] : pick(names);
      std::string line = rng() % 50 ? name + ":" : name;
      for (int k = rng() % 3; k >= 0; --k)
        line += rng() % 6 ? "val" + std::to_string(rng() % 5) : pick(values);
      lines += line + (rng() % 10 ? "\r\n" : "\n");
    }
    std::string statusLine = "HTTP/1.1 200 OK" + eol;
    std::string quick = statusLine + "Zz: z" + eol + lines + eol;
    std::string general = statusLine + "Zz: z" + eol + " " + eol + lines + eol;
    auto a = parseResponseHead(quick);
    auto b = parseResponseHead(general);
    ASSERT_EQ(a.ok(), b.ok()) << quick << (a.ok() ? b.error().text() : a.error().text());
    if (!a.ok()) {
      EXPECT_EQ(a.error().text(), b.error().text()) << quick;
      continue;
    }
    ++accepted;
    std::vector<std::pair<std::string, FieldValues>> fa, fb;
    for (const Header::Field& f : a->header) fa.emplace_back(f.name, f.values);
    for (const Header::Field& f : b->header) fb.emplace_back(f.name, f.values);
    ASSERT_EQ(fa, fb) << quick;
    // Parsed again, the head finds its own names as the last shape on this thread.
    auto again = parseResponseHead(quick);
    ASSERT_TRUE(again.ok()) << quick;
    std::vector<std::pair<std::string, FieldValues>> fc;
    for (const Header::Field& f : again->header) fc.emplace_back(f.name, f.values);
    ASSERT_EQ(fc, fb) << quick;
    EXPECT_EQ(a->status, b->status);
    EXPECT_EQ(a->reason, b->reason);
  }
  // Both outcomes were exercised.
  EXPECT_GT(accepted, 400);
  EXPECT_LT(accepted, 3600);
}

// The names of the previous head on the thread are taken over when a head repeats them byte for
// byte: heads one after the other, matching it whole, in part, in another letter case, with a
// name that starts as the remembered one, or with a bad name after matching ones, parse as the
// line-by-line path (which leaves the remembered names alone) parses them.
TEST(ParseResponseHead, NamesOfThePreviousHeadTakenOverOnlyWhenTheSame) {
  const char* heads[] = {
      "Server: s\r\nDate: d\r\nContent-Type: t\r\nX-Dup: 1\r\nx-dup: 2\r\n",
      "Server: s2\r\nDate: d2\r\nContent-Type: t2\r\nX-Dup: 3\r\nx-dup: 4\r\n",
      "Server: s\r\nDate: d\r\nContent-Type: t\r\nX-Dup: 1\r\nx-dup: 2\r\nAge: 1\r\n",
      "Server: s\r\nDate: d\r\n",
      "server: s\r\nDATE: d\r\n",
      "server: s\r\nDATE: d\r\nBad Name: x\r\n",
      "server: s\r\nDATE: d\r\nAbc: 1\r\nAbc: 2\r\n",
      "server: s\r\nDATE: d\r\nAbd: 1\r\nAbc: 2\r\n",
      "server: s\r\nDATE: d\r\nAbd: 1\r\nAbc: 2\r\n",
      "server: s\r\nDATE: d\r\nAbd: 1\r\nAbcd: 2\r\n",
      "server: s\r\nDATE: d\r\nAbd: 1\r\nAbc : 2\r\n",
      "server: s\r\nDATE: d\r\nAbd: 1\r\nAbcd: 2\r\n",
      "server: s\r\nDATE: d\r\nAbd: 1\r\nAbcd:2:3\r\n",
      "",
      "Content-Length: 0\r\n",
  };
  for (const char* lines : heads) {
    std::string quick = std::string("HTTP/1.1 200 OK\r\n") + lines + "\r\n";
    std::string general = std::string("HTTP/1.1 200 OK\r\nZz: z\r\n \r\n") + lines + "\r\n";
    auto a = parseResponseHead(quick);
    auto b = parseResponseHead(general);
    ASSERT_EQ(a.ok(), b.ok()) << lines;
    if (!a.ok()) continue;
    std::vector<std::pair<std::string, FieldValues>> fa, fb;
    for (const Header::Field& f : a->header) fa.emplace_back(f.name, f.values);
    for (const Header::Field& f : b->header) {
      if (f.name != "Zz") fb.emplace_back(f.name, f.values);
    }
    EXPECT_EQ(fa, fb) << lines;
  }
}

// Values are checked a word at a time: every byte at every place of a long value is judged as
// on its own (control bytes but tab refused; obs-text accepted).
TEST(ParseResponseHead, EveryByteAtEveryPlaceOfAValue) {
  for (int b = 0; b < 256; ++b) {
    if (b == '\n') continue;
    bool valid = b == '\t' || (b >= 0x20 && b != 0x7f);
    for (size_t at = 0; at < 20; ++at) {
      std::string value = "abcdefghijklmnopqrst";
      value[at] = static_cast<char>(b);
      auto h = parseResponseHead("HTTP/1.1 200 OK\r\nX: " + value + "\r\n\r\n");
      // A blank at either end is trimmed, which leaves the rest valid.
      EXPECT_EQ(h.ok(), valid) << "byte " << b << " at " << at;
    }
  }
}

// Short values are checked with the bytes before them on the line; names are cased eight bytes
// at a time. Every byte at every place of values and names of every length up to past two
// words is judged as on its own, and a name comes out as canonicalHeaderKey spells it.
TEST(ParseResponseHead, EveryByteAtEveryPlaceOfShortValuesAndNames) {
  const std::string letters = "ab-cD-9f-GhI-jk--lm-Nop-q";
  for (int b = 0; b < 256; ++b) {
    if (b == '\n') continue;
    bool validText = b == '\t' || (b >= 0x20 && b != 0x7f);
    for (std::string name : {"X", "Content-Type"}) {
      for (size_t size = 1; size < 8; ++size) {
        for (size_t at = 0; at < size; ++at) {
          std::string value = letters.substr(0, size);
          value[at] = static_cast<char>(b);
          auto h = parseResponseHead("HTTP/1.1 200 OK\r\n" + name + ": " + value + "\r\n\r\n");
          EXPECT_EQ(h.ok(), validText) << "byte " << b << " at " << at << " of " << size;
        }
      }
    }
    if (b == ':') continue;
    bool token = isTokenChar(static_cast<unsigned char>(b));
    for (size_t size = 1; size <= letters.size(); ++size) {
      for (size_t at = 0; at < size; ++at) {
        std::string name = letters.substr(0, size);
        name[at] = static_cast<char>(b);
        auto h = parseResponseHead("HTTP/1.1 200 OK\r\n" + name + ": v\r\n\r\n");
        ASSERT_EQ(h.ok(), token) << "byte " << b << " at " << at << " of " << size;
        if (!token) continue;
        ASSERT_EQ(h->header.size(), 1u);
        EXPECT_EQ(h->header.begin()->name, canonicalHeaderKey(name));
      }
    }
  }
}

TEST(ParseResponseHead, Rejected) {
  using namespace std::string_literals;
  struct Case {
    std::string head;
    const char* want;
  } cases[] = {
      {"\r\n\r\n", R"(malformed status line "")"},
      {"HTTP/1.1\r\n\r\n", R"(malformed status line "HTTP/1.1")"},
      {"HTTP/1.x 200 OK\r\n\r\n", R"(malformed protocol version "HTTP/1.x")"},
      {"HTTP/2.0 200 OK\r\n\r\n", R"(unsupported protocol version "HTTP/2.0")"},
      {"ICY 200 OK\r\n\r\n", R"(malformed protocol version "ICY")"},
      {"HTTP/1.1 20 OK\r\n\r\n", R"(malformed status code "20")"},
      {"HTTP/1.1 2000 OK\r\n\r\n", R"(malformed status code "2000")"},
      {"HTTP/1.1 099 Low\r\n\r\n", R"(malformed status code "099")"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", R"(malformed status line "HTTP/1.1 200 O\x01K")"},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", R"(header line without a colon: "NoColon")"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", R"(malformed header line "Bad Name: x")"},
      {"HTTP/1.1 200 OK\r\n: x\r\n\r\n", R"(malformed header line ": x")"},
      {"HTTP/1.1 200 OK\r\nA: x\0y\r\n\r\n"s, R"(malformed header line "A: x\x00y")"},
      {"HTTP/1.1 200 OK\r\n folded-first\r\n\r\n",
       R"(continuation line before any field: " folded-first")"},
  };
  for (const auto& c : cases) {
    auto h = parseResponseHead(c.head);
    ASSERT_FALSE(h.ok()) << c.head;
    EXPECT_EQ(h.error().text(), c.want);
  }
}

TEST(ResponseFraming, Table) {
  struct Case {
    const char* head;
    bool headRequest;
    BodyKind kind;
    int64_t declared;
    bool closeAfter;
    const char* contentLengthAfter;  // nullptr: absent
    const char* error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, BodyKind::kLength, 5, false, "5",
       nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, BodyKind::kNone, 0, false, "0",
       nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length:  7\r\n\r\n", false,
       BodyKind::kLength, 7, false, "7", nullptr},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 7\r\n\r\n", false,
       BodyKind::kChunked, -1, false, nullptr, nullptr},
      {"HTTP/1.1 200 OK\r\n\r\n", false, BodyKind::kUntilClose, -1, true, nullptr, nullptr},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n", false,
       BodyKind::kLength, 1, true, "1", nullptr},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", false, BodyKind::kLength, 1, true, "1",
       nullptr},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n", false,
       BodyKind::kLength, 1, false, "1", nullptr},
      // HTTP/1.0 has no transfer codings: the chunks are read, and nothing after them.
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       BodyKind::kChunked, -1, true, nullptr, nullptr},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\n",
       false, BodyKind::kChunked, -1, true, nullptr, nullptr},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, BodyKind::kNone, 0, false,
       "9", nullptr},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, BodyKind::kNone, 0,
       false, nullptr, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, BodyKind::kNone, 9, false, "9",
       nullptr},
      {"HTTP/1.1 200 OK\r\n\r\n", true, BodyKind::kNone, -1, false, nullptr, nullptr},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false, BodyKind::kNone, 0, false,
       nullptr, nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, BodyKind::kNone,
       0, false, nullptr, "conflicting Content-Length values"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", false, BodyKind::kNone, 0, false, nullptr,
       R"(invalid Content-Length "+5")"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, BodyKind::kNone, 0,
       false, nullptr, R"(invalid Content-Length "99999999999999999999")"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, BodyKind::kNone, 0,
       false, nullptr, R"(unsupported transfer coding "gzip, chunked")"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n", false,
       BodyKind::kNone, 0, false, nullptr, R"(field not allowed as a trailer: "Content-Length")"},
  };
  for (const auto& c : cases) {
    auto h = parseResponseHead(c.head);
    ASSERT_TRUE(h.ok()) << c.head;
    auto f = responseFraming(*h, c.headRequest);
    if (c.error) {
      ASSERT_FALSE(f.ok()) << c.head;
      EXPECT_EQ(f.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(f.ok()) << c.head << f.error().text();
    EXPECT_EQ(f->kind, c.kind) << c.head;
    EXPECT_EQ(f->declared, c.declared) << c.head;
    EXPECT_EQ(f->closeAfter, c.closeAfter) << c.head;
    if (c.contentLengthAfter) {
      EXPECT_EQ(*h->header.values("Content-Length"), FieldValues{c.contentLengthAfter}) << c.head;
    } else {
      EXPECT_FALSE(h->header.has("Content-Length")) << c.head;
    }
  }
}

TEST(ResponseFraming, AnnouncedTrailersOnlyWhenChunked) {
  auto h = parseResponseHead(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, Grpc-Status\r\n"
      "Trailer: X-Sum\r\n\r\n");
  auto f = responseFraming(*h, false);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->trailer.size(), 2u);
  EXPECT_TRUE(f->trailer.has("X-Sum"));
  EXPECT_TRUE(f->trailer.values("Grpc-Status")->empty());

  auto plain = parseResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTrailer: X\r\n\r\n");
  EXPECT_TRUE(responseFraming(*plain, false)->trailer.empty());
}

}  // namespace
}  // namespace kodaru::http
