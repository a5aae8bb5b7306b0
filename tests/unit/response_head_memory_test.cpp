// Response heads parsed one after another on a thread, the parser remembering the last head's
// names: every head must give the fields a plain reading of it gives, whatever came before.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "http/response_parser.hpp"

namespace kodaru::http {
namespace {

bool tokenByte(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool textByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::string canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The fields of a head's field lines read line by line, sorted by canonical name with the values
// of a name in the order they came; nullopt when the head is refused.
std::optional<std::string> reference(std::string_view lines) {
  std::map<std::string, std::vector<std::string>> fields;
  std::string last;
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (last.empty()) return std::nullopt;
      std::string_view more = trim(line);
      for (char c : more) {
        if (!textByte(static_cast<unsigned char>(c))) return std::nullopt;
      }
      std::string& v = fields[last].back();
      if (!more.empty()) v += (v.empty() ? "" : " ") + std::string(more);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!tokenByte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string_view value = trim(line.substr(colon + 1));
    for (char c : value) {
      if (!textByte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    last = canonical(name);
    fields[last].emplace_back(value);
  }
  std::string out;
  for (const auto& [name, values] : fields) {
    for (const auto& v : values) out += name + "=" + v + "\n";
  }
  return out;
}

std::optional<std::string> parsed(const std::string& fieldLines) {
  auto h = parseResponseHead("HTTP/1.1 200 OK\r\n" + fieldLines + "\r\n");
  if (!h) return std::nullopt;
  std::string out;
  for (const auto& f : h->header) {
    for (const auto& v : f.values) out += f.name + "=" + v + "\n";
  }
  return out;
}

// Pairs of heads, the second parsed right after the first: names in another order, one name
// longer or shorter, a prefix of the remembered one, another case, repeats grouped otherwise,
// folded lines, bad bytes, a refused head before a good one.
TEST(ResponseHeadMemory, SecondHeadReadAsIfAlone) {
  struct Case {
    std::string first, second;
  } cases[] = {
      {"A: 1\r\nB: 2\r\n", "B: 2\r\nA: 1\r\n"},
      {"Content-Type: x\r\nContent-Length: 1\r\n", "Content-Typ: x\r\nContent-Length: 1\r\n"},
      {"Content-Typ: x\r\n", "Content-Type: x\r\n"},
      {"Content-Type: x\r\n", "Content-Type-More: x\r\n"},
      {"Content-Type: x\r\n", "Content-Typ:e: x\r\n"},
      {"ABCDEFGH: 1\r\nabcdefgh: 2\r\n", "ABCDEFGh: 1\r\nabcdefgh: 2\r\n"},
      {"Abcdefghijklmnopq: 1\r\n", "Abcdefghijklmnopr: 1\r\n"},
      {"X-A: 1\r\nX-B: 2\r\nX-A: 3\r\n", "X-A: 1\r\nX-A: 3\r\nX-B: 2\r\n"},
      {"X-A: 1\r\nX-A: 3\r\nX-B: 2\r\n", "X-A: 1\r\nX-B: 2\r\nX-A: 3\r\n"},
      {"x-a: 1\r\nX-A: 2\r\n", "X-A: 1\r\nx-a: 2\r\n"},
      {"Set-Cookie: a\r\nSet-Cookie: b\r\n", "Set-Cookie: a\r\nSet-Cookie2: b\r\n"},
      {"A: 1\r\nB: 2\r\n", "A: 1\r\n B-more\r\nB: 2\r\n"},
      {"A: 1\r\nB: 2\r\n", "A: 1\r\nB: 2\r\nC: 3\r\n"},
      {"A: 1\r\nB: 2\r\nC: 3\r\n", "A: 1\r\nB: 2\r\n"},
      {"A: 1\r\nB: 2\r\n", "A: 1\r\nB: \x01\r\n"},
      {"A: 1\r\nB: 2\r\n", "A: 1\r\nB : 2\r\n"},
      {"A: 1\r\nB: \x7f\r\n", "A: 1\r\nB: 2\r\n"},
      {"A: 1\r\nB\r\n", "A: 1\r\nB: 2\r\n"},
      {"A: 1\r\nB: 2\r\n", "A:1\r\nB:2\r\n"},
      {"A: 1\r\nB: 2\r\n", "A: 1\nB: 2\n"},
      {"A: 1\r\nB: 2\r\n", ""},
      {"", "A: 1\r\n"},
      {"Long-Name-Of-Many-Bytes: 1\r\n", "Long-Name-Of-Many-Bytes:1\r\n"},
      {"Long-Name-Of-Many-Bytes: 1\r\n", "Long-Name-Of-Many-Byte: 1\r\n"},
      {"Long-Name-Of-Many-Bytes: 1\r\n", "Long-Name-Of-Many-Bytesx: 1\r\n"},
      {"Long-Name-Of-Many-Bytes: 1\r\n", "Long-Name-Of-Many-bytes: 1\r\n"},
  };
  for (const auto& c : cases) {
    parsed(c.first);
    EXPECT_EQ(parsed(c.second), reference(c.second)) << "after " << c.first << "\n" << c.second;
    // And again, the second head now the remembered one.
    EXPECT_EQ(parsed(c.second), reference(c.second)) << "twice:\n" << c.second;
  }
}

// Random heads made mostly by small changes to the one before, over names chosen to collide in
// their first eight bytes, their lengths and their case.
TEST(ResponseHeadMemory, RandomSequencesOfSimilarHeads) {
  const std::vector<std::string> pool = {"A",
                                         "a",
                                         "B",
                                         "Content-Type",
                                         "content-type",
                                         "Content-Typ",
                                         "Content-Typex",
                                         "ABCDEFG",
                                         "ABCDEFGH",
                                         "ABCDEFGHI",
                                         "abcdefgh",
                                         "X-A",
                                         "x-a",
                                         "Set-Cookie",
                                         "Set-Cookie2",
                                         "Content-Length",
                                         "Abcdefgh-Ijklmnop-Q",
                                         "Abcdefgh-Ijklmnop-R",
                                         "X_y!#$%&'*+.^`|~",
                                         "1-2",
                                         "Vary",
                                         "vary",
                                         "Cache-Control",
                                         "Cache-Control-Extra-Long-Name"};
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto value = [&] {
    std::string v;
    size_t n = pick(12);
    for (size_t i = 0; i < n; ++i) v.push_back(static_cast<char>('!' + pick(90)));
    if (pick(8) == 0) v = " \t" + v + "\t ";
    if (pick(40) == 0) v.push_back(pick(2) ? '\x01' : '\x7f');
    if (pick(40) == 0) v += "\xc3\xa9";
    return v;
  };
  std::vector<std::pair<std::string, std::string>> head;
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    switch (pick(8)) {
      case 0:  // a new head
        head.clear();
        for (size_t n = pick(36); n > 0; --n) head.emplace_back(pool[pick(pool.size())], value());
        break;
      case 1:  // two lines swapped
        if (head.size() > 1) std::swap(head[pick(head.size())], head[pick(head.size())]);
        break;
      case 2:  // one name one byte longer or shorter
        if (!head.empty()) {
          auto& name = head[pick(head.size())].first;
          if (pick(2) && name.size() > 1)
            name.pop_back();
          else
            name.push_back(static_cast<char>('a' + pick(3)));
        }
        break;
      case 3:  // one byte of one name in the other case
        if (!head.empty()) {
          auto& name = head[pick(head.size())].first;
          char& ch = name[pick(name.size())];
          ch = std::isupper(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch))
                                                            : static_cast<char>(std::toupper(ch));
        }
        break;
      case 4:  // a line repeated or dropped
        if (!head.empty()) {
          size_t i = pick(head.size());
          if (pick(2))
            head.insert(head.begin() + static_cast<ptrdiff_t>(pick(head.size())), head[i]);
          else
            head.erase(head.begin() + static_cast<ptrdiff_t>(i));
        }
        break;
      default:  // the same names, new values
        for (auto& [name, v] : head) v = value();
        break;
    }
    std::string lines;
    for (const auto& [name, v] : head) {
      lines += name + ":" + (pick(4) ? " " : "") + v + "\r\n";
      if (pick(200) == 0) lines += " folded\r\n";
    }
    if (pick(300) == 0) lines += "Bad Name: 1\r\n";
    auto want = reference(lines);
    refused += !want;
    ASSERT_EQ(parsed(lines), want) << "round " << round << ":\n" << lines;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kodaru::http
